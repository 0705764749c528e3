"""kivo.Locator, kivo.locate, kivo.sample and kivo.boundary: equal answers to
matplotlib's and xugrid's point location, sampled values against fields
known exactly, and boundary rings against shapely's union of the faces."""

import threading

import numpy as np
import pytest

import kivo

# A 3 x 2 grid of unit cells: the left cells as quads, the right column as two triangles each.
GRID = np.array([(x, y) for y in range(3) for x in range(4)], dtype=np.float64)
GRID_FACES = [[0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7], [2, 7, 6], [4, 5, 9, 8], [5, 6, 10, 9], [6, 7, 11], [6, 11, 10]]


def delaunay(size, seed):
    tri = pytest.importorskip("matplotlib.tri")
    rng = np.random.default_rng(seed)
    xy = rng.random((size, 2)) * [5e3, 2e3] + [4.3e5, 5.79e6]
    triangulation = tri.Triangulation(xy[:, 0], xy[:, 1])
    return xy, triangulation


@pytest.fixture
def field_mesh(tmp_path):
    """The grid with a linear vertex field of 3 steps (2x + 3y + step), a vector
    group, face values (the face number times 10) and a group on edges."""
    mesh = kivo.from_arrays(GRID, GRID_FACES, [[0, 1], [1, 2]])
    file = str(tmp_path / "g.ply")
    level = mesh.add_group("level", file=file)
    flow = mesh.add_group("flow", vector=True, file=file)
    for step in range(3):
        level.add_data(kivo.value_array(2 * GRID[:, 0] + 3 * GRID[:, 1] + step), float(step))
        flow.add_data(kivo.value_array(GRID[:, 0] + step, -GRID[:, 1]), float(step))
    kind = mesh.add_group("kind", location=kivo.KIVO_DataLocation.DataOnFaces, file=file)
    kind.add_data(kivo.value_array(np.arange(8.0) * 10), 0.0)
    discharge = mesh.add_group("discharge", location=kivo.KIVO_DataLocation.DataOnEdges, file=file)
    discharge.add_data(kivo.value_array(np.array([1.0, 2.0])), 0.0)
    return mesh


def test_locate_matches_matplotlib_and_xugrid():
    xy, triangulation = delaunay(4000, 7)
    mesh = kivo.from_arrays(xy, [triangulation.triangles])
    rng = np.random.default_rng(8)
    queries = xy.min(0) - 100 + rng.random((50_000, 2)) * (np.ptp(xy, axis=0) + 200)
    found = kivo.locate(mesh, queries)
    assert found.dtype == np.int64 and (found == -1).any()
    np.testing.assert_array_equal(found, triangulation.get_trifinder()(queries[:, 0], queries[:, 1]))
    xugrid = pytest.importorskip("xugrid")
    pytest.importorskip("numba_celltree")
    grid = xugrid.Ugrid2d(xy[:, 0], xy[:, 1], -1, triangulation.triangles)
    np.testing.assert_array_equal(found, grid.locate_points(queries))


def test_a_locator_takes_points_of_any_leading_shape():
    mesh = kivo.from_arrays(GRID, GRID_FACES)
    locator = kivo.Locator(mesh)
    assert (locator.vertex_count, locator.face_count, locator.largest_face) == (12, 8, 4)
    assert locator.locate([0.5, 0.5]).shape == () and int(locator.locate([0.5, 0.5])) == 0
    table = locator.locate(np.array([[[0.5, 1.5, 9.0], [2.9, 0.1, 0.0]], [[2.1, 0.9, 0], [-1, 0, 0]]]))
    assert table.tolist() == [[4, 2], [3, -1]]
    assert locator.locate(np.zeros((0, 2))).shape == (0,)
    faces, vertices, weights = locator.weights([[0.25, 0.5], [2.5, 1.5], [5, 5]])
    assert faces.tolist() == [0, 6, -1]
    assert vertices.tolist() == [[0, 1, 5, 4], [6, 7, 11, -1], [-1] * 4]
    assert weights[1, 3] == 0 and weights[2].tolist() == [0.0] * 4
    np.testing.assert_allclose(weights[0], [0.375, 0.125, 0.125, 0.375], rtol=0, atol=1e-15)
    for bad in ([1.0], [[1, 2, 3, 4]], [["a", "b"]], [[1j, 2]]):
        with pytest.raises(kivo.KivoError, match="point"):
            locator.locate(bad)


def test_a_locator_answers_threads_at_once_and_outlives_its_mesh():
    xy, triangulation = delaunay(2000, 3)
    mesh = kivo.from_arrays(xy, [triangulation.triangles])
    locator = kivo.Locator(mesh)
    mesh.__exit__(None, None, None)
    queries = [np.random.default_rng(k).random((20_000, 2)) * [5e3, 2e3] + [4.3e5, 5.79e6] for k in range(8)]
    expected = [triangulation.get_trifinder()(q[:, 0], q[:, 1]) for q in queries]
    answers = [None] * len(queries)

    def run(k):
        answers[k] = locator.locate(queries[k])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(queries))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for answer, want in zip(answers, expected, strict=True):
        np.testing.assert_array_equal(answer, want)
    with pytest.raises(kivo.KivoError, match="closed"):
        kivo.Locator(mesh)
    with pytest.raises(TypeError):
        kivo.Locator(xy)


POINTS = np.array([[0.3, 0.2], [2.6, 0.3], [1.2, 1.7], [3.0, 2.0], [7.0, 1.0], [np.nan, 1.0]])


def test_sample_interpolates_vertex_values(field_mesh):
    exact = 2 * POINTS[:, 0] + 3 * POINTS[:, 1]
    inside = np.isfinite(exact) & (POINTS[:, 0] <= 3)
    got = kivo.sample(field_mesh, "level", POINTS)
    assert got.shape == (3, 6)
    for step in range(3):
        np.testing.assert_allclose(got[step, inside], exact[inside] + step, rtol=0, atol=1e-12)
    assert np.isnan(got[:, ~inside]).all()
    one = kivo.sample(field_mesh, "level", POINTS, steps=-1)
    assert one.shape == (6,) and one.tobytes() == got[2].tobytes()
    assert kivo.sample(field_mesh, 0, POINTS, steps=[2, 0]).tobytes() == got[[2, 0]].tobytes()
    flow = kivo.sample(field_mesh, "flow", POINTS, steps=[1])
    assert flow.shape == (1, 6, 2)
    np.testing.assert_allclose(flow[0, inside], np.column_stack([POINTS[:, 0] + 1, -POINTS[:, 1]])[inside], atol=1e-12)


def test_sample_nearest_vertex_and_face_values(field_mesh):
    nearest = kivo.sample(field_mesh, "level", POINTS, steps=0, method="nearest")
    corners = np.array([[0, 0], [3, 0], [1, 2], [3, 2]])
    np.testing.assert_array_equal(nearest[:4], 2 * corners[:, 0] + 3 * corners[:, 1])
    faces = kivo.sample(field_mesh, "kind", POINTS, method="nearest")
    assert faces.shape == (1, 6)
    np.testing.assert_array_equal(faces[0], [0, 20, 50, 60, np.nan, np.nan])  # (3, 2) is in faces 6 and 7
    np.testing.assert_array_equal(kivo.sample(field_mesh, "kind", POINTS)[0], faces[0])


def test_inactive_values_are_nan_only_where_they_count(tmp_path):
    mesh = kivo.from_arrays(GRID, GRID_FACES)
    depth = mesh.add_group("depth", file=str(tmp_path / "d.ply"))
    depth.add_data(kivo.value_array(np.where(np.arange(12) == 3, np.nan, 1.0)), 0.0)
    # On the edge 2-7 vertex 3 has no weight; inside its triangle it has.
    got = kivo.sample(mesh, "depth", [[2.5, 0.5], [2.9, 0.1], [0.5, 0.5]], steps=0)
    assert got[0] == pytest.approx(1.0) and np.isnan(got[1]) and got[2] == pytest.approx(1.0)


def test_sample_refuses_edge_data_unknown_groups_and_methods(field_mesh):
    with pytest.raises(kivo.KivoError, match="on edges") as caught:
        kivo.sample(field_mesh, "discharge", POINTS)
    assert caught.value.status == kivo.Err_IncompatibleDataset
    with pytest.raises(kivo.KivoError, match=r"no group 'depth'.*'level'"):
        kivo.sample(field_mesh, "depth", POINTS)
    with pytest.raises(ValueError, match="method"):
        kivo.sample(field_mesh, "level", POINTS, method="cubic")
    with pytest.raises(IndexError):
        kivo.sample(field_mesh, "level", POINTS, steps=3)
    with pytest.raises(IndexError):
        kivo.sample(field_mesh, 9, POINTS)


def test_sample_as_xarray_and_from_a_path(field_mesh):
    pytest.importorskip("xarray")
    array = kivo.sample(field_mesh, "flow", POINTS[:3], as_xarray=True)
    assert array.dims == ("time", "point", "component") and array.name == "flow"
    assert array["time"].values.tolist() == [0.0, 1.0, 2.0] and array["face"].values.tolist() == [0, 2, 5]
    assert array.values.tobytes() == kivo.sample(field_mesh, "flow", POINTS[:3]).tobytes()
    single = kivo.sample(field_mesh, "level", POINTS[:3], steps=1, as_xarray=True)
    assert single.dims == ("point",) and float(single["time"]) == 1.0

    path = kivo.examples.path("estuary.ply")
    with kivo.read(path) as mesh:
        xy = kivo.points(mesh)[::50, :2] + 1.0
        expected = kivo.sample(mesh, "water depth", xy)
        locator = kivo.Locator(mesh)
    assert kivo.sample(path, "water depth", xy, locator=locator).tobytes() == expected.tobytes()
    assert kivo.sample(str(path), "water depth", xy).tobytes() == expected.tobytes()


def union_rings(points, faces):
    shapely = pytest.importorskip("shapely")
    union = shapely.unary_union([shapely.Polygon(points[face]) for face in faces])
    return sorted(shapely.normalize(part).wkt for part in getattr(union, "geoms", [union]))


def frame_with_touching_hole():
    points = np.array([(0, 0), (2, 0), (4, 0), (4, 4), (0, 4), (1, 2), (2, 3), (3, 2)], dtype=np.float64)
    return points, [[0, 1, 5, 4], [1, 2, 3, 7], [7, 3, 4, 6], [6, 4, 5]]


def holed_grid():
    x, y = np.meshgrid(np.arange(6.0), np.arange(5.0))
    points = np.column_stack([x.ravel(), y.ravel()])
    faces = []
    for j in range(4):
        for i in range(5):
            a = j * 6 + i
            if (i, j) in {(1, 1), (2, 1), (1, 2), (3, 2)}:  # two holes, touching at a corner
                continue
            faces += [[a, a + 1, a + 7], [a + 7, a + 6, a]] if (i + j) % 2 else [[a, a + 1, a + 7, a + 6][::-1]]
    return points, faces


def estuary():
    with kivo.read(kivo.examples.path("estuary.ply")) as mesh:
        table = kivo.cells(mesh)
        return kivo.points(mesh)[:, :2], [face for block in table.values() for face in block]


@pytest.mark.parametrize("case", [frame_with_touching_hole, holed_grid, estuary])
def test_boundary_rings_are_those_of_the_union_of_faces(case):
    shapely = pytest.importorskip("shapely")
    points, faces = case()
    mesh = kivo.from_arrays(points, faces)
    rings = kivo.boundary(mesh)
    for ring in rings:
        assert ring.vertices[0] == ring.vertices[-1] and ring.xy.tobytes() == points[ring.vertices].tobytes()
        assert shapely.LinearRing(ring.xy).is_ccw != ring.is_hole
    found = sorted(shapely.normalize(polygon).wkt for polygon in kivo.boundary(mesh, as_shapely=True))
    assert found == union_rings(points, faces)


def test_boundary_of_a_mesh_without_faces():
    assert kivo.boundary(kivo.from_arrays(GRID, ())) == []
    assert kivo.boundary(kivo.from_arrays(GRID, ()), as_shapely=True) == []


# ---- the command line ----


@pytest.mark.parametrize("header", ["name,x,y\n", ""])
def test_cli_sample_writes_the_series_of_each_point(tmp_path, header):
    from support.child_process import run_kivo

    path = kivo.examples.path("estuary.ply")
    with kivo.read(path) as mesh:
        xy = kivo.points(mesh)[::120, :2] + 1.5
        expected = kivo.sample(mesh, "velocity", xy)
    rows = [f"st{k},{x!r},{y!r}" if header else f"{x!r},{y!r}" for k, (x, y) in enumerate(xy.tolist())]
    (tmp_path / "points.csv").write_text(header + "\n".join(rows) + "\n")
    result = run_kivo(
        "sample", str(path), "--points", "points.csv", "--group", "velocity", "-o", "out.csv", cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    lines = (tmp_path / "out.csv").read_text().splitlines()
    names = [f"st{k}" if header else str(k) for k in range(len(xy))]
    assert lines[0].split(",") == ["time"] + [f"{name}_{axis}" for name in names for axis in "xy"]
    table = np.array([[float(v) if v else np.nan for v in line.split(",")] for line in lines[1:]])
    with kivo.read(path) as mesh:
        times = [mesh.group("velocity").dataset_time(i) for i in range(mesh.group("velocity").dataset_count)]
    np.testing.assert_allclose(table[:, 0], times, rtol=1e-9)
    np.testing.assert_allclose(table[:, 1:], expected.reshape(len(times), -1), rtol=1e-9, atol=1e-12)
    assert np.isnan(expected).any() == np.isnan(table).any()


def test_cli_sample_failures_leave_no_file(tmp_path):
    from support.child_process import run_kivo

    path = str(kivo.examples.path("estuary.ply"))
    (tmp_path / "points.csv").write_text("x,y\n431300,5790500\n")
    (tmp_path / "out.csv").write_text("kept")
    result = run_kivo("sample", path, "--points", "points.csv", "--group", "nope", "-o", "out.csv", cwd=tmp_path)
    assert result.returncode == 1 and b"no group 'nope'" in result.stderr
    (tmp_path / "bad.csv").write_text("x,y\n1,2\n3\n")
    result = run_kivo("sample", path, "--points", "bad.csv", "--group", "velocity", "-o", "out.csv", cwd=tmp_path)
    assert result.returncode == 1 and b"without x and y" in result.stderr
    assert (tmp_path / "out.csv").read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.csv", "out.csv", "points.csv"]


def test_cli_boundary_writes_geojson_polygons(tmp_path):
    shapely = pytest.importorskip("shapely")
    from support.child_process import run_kivo

    points, faces = holed_grid()
    kivo.write(kivo.from_arrays(np.column_stack([points, np.zeros(len(points))]), faces), tmp_path / "holed.ply")
    result = run_kivo("boundary", "holed.ply", "--out", "b.geojson", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    import json

    collection = json.loads((tmp_path / "b.geojson").read_text())
    found = sorted(shapely.normalize(shapely.geometry.shape(f["geometry"])).wkt for f in collection["features"])
    assert found == union_rings(points, faces)
    assert [f["properties"]["holes"] for f in collection["features"]] == [2]
