"""Point location, interpolation weights and boundaries through the C
interface: equal answers to matplotlib's trapezoid-map finder, shared edges
and vertices resolved to the lowest face, weights that reproduce linear
fields, rings and their orientation, and the null-handle and buffer rules."""

import numpy as np
import pytest

from support.core_helpers import add_faces, add_vertices, assert_status, create_mesh, pointer


@pytest.fixture
def mesh_of(lib, new_mesh):
    """A mesh in memory from (x, y) points and faces of any sizes."""

    def make(points, faces):
        mesh = new_mesh()
        xy = np.asarray(points, dtype=np.float64)
        add_vertices(lib, mesh, np.column_stack([xy, np.zeros(len(xy))]))
        add_faces(lib, mesh, faces)
        assert_status(lib, "No_Err")
        return mesh

    return make


@pytest.fixture
def locator_of(lib, mesh_of):
    locators = []

    def make(points, faces):
        locator = lib.KIVO_M_createLocator(mesh_of(points, faces))
        assert locator
        locators.append(locator)
        return locator

    yield make
    for locator in locators:
        lib.KIVO_LOC_close(locator)


def locate(lib, locator, xy):
    xy = np.ascontiguousarray(xy, dtype=np.float64).reshape(-1, 2)
    out = np.full(len(xy), -7, dtype=np.int64)
    assert lib.KIVO_LOC_locate(locator, len(xy), pointer(xy), pointer(out)) == len(xy)
    return out


def weights(lib, locator, xy, width=None):
    xy = np.ascontiguousarray(xy, dtype=np.float64).reshape(-1, 2)
    width = width or lib.KIVO_LOC_faceVerticesMaximumCount(locator)
    faces = np.empty(len(xy), dtype=np.int64)
    vertices = np.empty((len(xy), width), dtype=np.int64)
    w = np.empty((len(xy), width), dtype=np.float64)
    n = lib.KIVO_LOC_weights(locator, len(xy), pointer(xy), width, pointer(faces), pointer(vertices), pointer(w))
    assert n == len(xy), lib.KIVO_LastMessage()
    return faces, vertices, w


def grid(nx, ny, quads=True):
    """A grid of unit cells: vertices row by row, quads or two triangles per cell."""
    x, y = np.meshgrid(np.arange(nx + 1.0), np.arange(ny + 1.0))
    points = np.column_stack([x.ravel(), y.ravel()])
    faces = []
    for j in range(ny):
        for i in range(nx):
            a = j * (nx + 1) + i
            b, c, d = a + 1, a + nx + 2, a + nx + 1
            faces += [[a, b, c, d]] if quads else [[a, b, c], [a, c, d]]
    return points, faces


@pytest.mark.parametrize("size", [50, 3000])
def test_triangles_match_the_trapezoid_map_finder(lib, locator_of, size):
    tri_module = pytest.importorskip("matplotlib.tri")
    rng = np.random.default_rng(size)
    points = rng.random((size, 2)) * [1000.0, 10.0]
    triangulation = tri_module.Triangulation(points[:, 0], points[:, 1])
    locator = locator_of(points, triangulation.triangles.tolist())
    queries = rng.random((20 * size, 2)) * [1200.0, 12.0] - [100.0, 1.0]
    expected = triangulation.get_trifinder()(queries[:, 0], queries[:, 1])
    found = locate(lib, locator, queries)
    assert (found == -1).any() and (found >= 0).any()
    np.testing.assert_array_equal(found, expected)


@pytest.mark.parametrize("quads", [True, False])
@pytest.mark.parametrize("reverse", [False, True])
def test_shared_edges_and_vertices_go_to_the_lowest_face(lib, locator_of, quads, reverse):
    points, faces = grid(4, 3, quads)
    if reverse:
        faces = faces[::-1]
    locator = locator_of(points, faces)
    # Every vertex, and the midpoint of every edge, of every face.
    queries, expected = [], {}
    for index, face in enumerate(faces):
        for k, v in enumerate(face):
            w = face[(k + 1) % len(face)]
            for q in (tuple(points[v]), tuple((points[v] + points[w]) / 2)):
                expected.setdefault(q, index)
                queries.append(q)
    found = locate(lib, locator, queries)
    np.testing.assert_array_equal(found, [expected[q] for q in queries])
    np.testing.assert_array_equal(locate(lib, locator, queries), found)


@pytest.mark.parametrize("quads", [True, False])
def test_few_points_scan_the_faces_and_answer_as_the_buckets_do(lib, locator_of, quads):
    # Calls of few points before any large one scan the faces instead of making the buckets.
    points, faces = grid(40, 30, quads)
    rng = np.random.default_rng(2)
    vertices = points[rng.choice(len(points), 12)]
    middles = (points[[f[0] for f in faces[:200:20]]] + points[[f[2] for f in faces[:200:20]]]) / 2
    few = np.vstack([vertices, middles, rng.random((8, 2)) * [44, 34] - 2, [[np.nan, 1.0], [40.0, 30.0]]])
    scanned = locate(lib, locator_of(points, faces), few)
    bucketed = locator_of(points, faces)
    locate(lib, bucketed, rng.random((len(faces), 2)))
    np.testing.assert_array_equal(scanned, locate(lib, bucketed, few))
    assert (scanned == -1).sum() >= 2 and (scanned >= 0).sum() >= 20
    # A vertex of four cells goes to the lowest of them.
    assert locate(lib, locator_of(points, faces), [(1.0, 1.0), (2.0, 1.0)]).tolist() == [0, 1 if quads else 2]
    fresh = locator_of(points, faces)
    _, _, w = weights(lib, fresh, few)
    np.testing.assert_array_equal(weights(lib, bucketed, few)[2], w)


# A non-convex hexagon (an L), a pentagon sharing an edge with it, a quad given clockwise.
L_POINTS = [(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2), (3, 0), (3, 1.5), (4, 0), (4, 1), (5, 1), (5, 0)]
L_FACES = [[0, 1, 2, 3, 4, 5], [1, 6, 7, 2], [6, 8, 9, 7], [8, 9, 10, 11][::-1]]


@pytest.mark.parametrize(
    "point, face",
    [
        ((0.5, 0.5), 0),
        ((0.5, 1.5), 0),
        ((1.5, 1.5), -1),  # the L's notch
        ((1.5, 0.5), 0),
        ((2.0, 0.5), 0),  # the edge the L shares with the quad
        ((2.5, 1.0), 1),
        ((3.5, 0.5), 2),
        ((4.5, 0.5), 3),
        ((4.5, 1.0001), -1),
        ((1.0, 1.5), 0),  # on the notch's edge
        ((-1e-300, 1.0), -1),
        ((float("nan"), 0.5), -1),
        ((float("inf"), 0.5), -1),
    ],
)
def test_polygons_convex_or_not_either_orientation(lib, locator_of, point, face):
    assert locate(lib, locator_of(L_POINTS, L_FACES), [point])[0] == face


def test_faces_without_area_or_with_broken_vertices_hold_no_point(lib, locator_of):
    points = [(0, 0), (1, 0), (2, 0), (0, 1), (float("nan"), 0.5)]
    locator = locator_of(points, [[0, 1, 2], [0, 1, 1, 0], [0, 1, 4]])
    np.testing.assert_array_equal(locate(lib, locator, [(0.5, 0), (1.5, 0), (0.2, 0.1)]), [-1, -1, -1])
    empty = locator_of([(0, 0), (1, 0)], [])
    np.testing.assert_array_equal(locate(lib, empty, [(0, 0), (0.5, 0)]), [-1, -1])
    assert lib.KIVO_LOC_faceVerticesMaximumCount(empty) == 0


def test_long_thin_faces_do_not_blow_up_the_grid(lib, locator_of):
    # A fan of 2000 slivers around the origin, each spanning the whole extent.
    angles = np.linspace(0, 2 * np.pi, 2001)[:-1]
    points = np.vstack([[0.0, 0.0], np.column_stack([np.cos(angles), np.sin(angles)]) * 1e3])
    faces = [[0, 1 + k, 1 + (k + 1) % 2000] for k in range(2000)]
    locator = locator_of(points, faces)
    middles = (points[1:] + np.roll(points[1:], -1, axis=0)) / 2 * 0.5
    np.testing.assert_array_equal(locate(lib, locator, middles), np.arange(2000))


@pytest.mark.parametrize(
    "points, faces",
    [
        ([(0, 0), (3, 0), (0, 2)], [[0, 1, 2]]),
        ([(0, 0), (2, 0), (2.5, 1.5), (0, 1)], [[0, 1, 2, 3]]),
        ([(0, 0), (2, 0), (2.5, 1.5), (0, 1)], [[3, 2, 1, 0]]),
        ([(0, 0), (2, 0), (3, 1), (1.5, 2.5), (-0.5, 1.5)], [[0, 1, 2, 3, 4]]),
        (L_POINTS[:6], [L_FACES[0]]),
    ],
)
def test_weights_reproduce_linear_fields(lib, locator_of, points, faces):
    locator = locator_of(points, faces)
    rng = np.random.default_rng(1)
    xy = np.asarray(points, dtype=np.float64)
    face = np.asarray(faces[0])
    queries = xy[face].min(0) + rng.random((400, 2)) * np.ptp(xy[face], axis=0)
    found, vertices, w = weights(lib, locator, queries)
    inside = found == 0
    assert inside.sum() > 50
    np.testing.assert_array_equal(found, locate(lib, locator, queries))
    assert (w[inside] >= -1e-12).all() or len(face) == 6  # negative only on the non-convex L
    np.testing.assert_allclose(w[inside].sum(1), 1.0, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(vertices[inside], np.broadcast_to(face, (inside.sum(), len(face))))
    interpolated = np.einsum("pk,pkd->pd", w[inside], xy[vertices[inside]])
    np.testing.assert_allclose(interpolated, queries[inside], rtol=0, atol=1e-9)
    assert (vertices[~inside] == -1).all() and (w[~inside] == 0).all()
    # At a vertex its weight is exactly 1; on an edge the two ends share it linearly.
    _, vs, ws = weights(lib, locator, [xy[face[1]], 0.25 * xy[face[0]] + 0.75 * xy[face[1]]])
    assert ws[0].tolist() == [1.0 if v == face[1] else 0.0 for v in vs[0]]
    edge = dict(zip(vs[1].tolist(), ws[1].tolist(), strict=True))
    assert edge[face[0]] == pytest.approx(0.25, abs=1e-15) and edge[face[1]] == pytest.approx(0.75, abs=1e-15)


def test_weights_pad_to_the_width_asked(lib, locator_of):
    locator = locator_of(L_POINTS, L_FACES)
    assert lib.KIVO_LOC_faceVerticesMaximumCount(locator) == 6
    faces, vertices, w = weights(lib, locator, [(2.5, 1.0), (9, 9)], width=8)
    assert faces.tolist() == [1, -1]
    assert vertices.tolist() == [[1, 6, 7, 2, -1, -1, -1, -1], [-1] * 8]
    assert w[0, 4:].tolist() == [0.0] * 4 and w[1].tolist() == [0.0] * 8


def test_null_handles_and_bad_buffers(lib, locator_of, mesh_of):
    xy, out = np.zeros(2), np.zeros(1, dtype=np.int64)
    assert not lib.KIVO_M_createLocator(None)
    assert_status(lib, "Err_IncompatibleMesh")
    for call in (
        lambda: lib.KIVO_LOC_locate(None, 1, pointer(xy), pointer(out)),
        lambda: lib.KIVO_LOC_weights(None, 1, pointer(xy), 3, pointer(out), pointer(out), pointer(xy)),
        lambda: lib.KIVO_LOC_faceVerticesMaximumCount(None),
        lambda: lib.KIVO_BD_ringCount(None),
        lambda: lib.KIVO_BD_vertexCount(None),
        lambda: lib.KIVO_BD_rings(None, 1, pointer(out), 1, pointer(out)),
    ):
        lib.KIVO_ResetStatus()
        assert call() == 0
        assert_status(lib, "Err_IncompatibleMesh")
    assert not lib.KIVO_M_createBoundary(None)
    lib.KIVO_LOC_close(None)
    lib.KIVO_BD_close(None)

    lib.KIVO_ResetStatus()
    locator = locator_of([(0, 0), (1, 0), (0, 1)], [[0, 1, 2]])
    for call in (
        lambda: lib.KIVO_LOC_locate(locator, -1, pointer(xy), pointer(out)),
        lambda: lib.KIVO_LOC_locate(locator, 1, None, pointer(out)),
        lambda: lib.KIVO_LOC_locate(locator, 1, pointer(xy), None),
        lambda: lib.KIVO_LOC_weights(locator, 1, pointer(xy), 3, pointer(out), None, pointer(xy)),
        lambda: lib.KIVO_LOC_weights(locator, 1, pointer(xy), 2, pointer(out), pointer(out), pointer(xy)),
    ):
        lib.KIVO_ResetStatus()
        assert call() == 0
        assert_status(lib, "Err_InvalidData")
    lib.KIVO_ResetStatus()
    assert lib.KIVO_LOC_locate(locator, 0, None, None) == 0
    assert_status(lib, "No_Err")


def test_a_locator_outlives_its_mesh(lib):
    mesh = create_mesh(lib)
    add_vertices(lib, mesh, [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    add_faces(lib, mesh, [[0, 1, 2]])
    locator = lib.KIVO_M_createLocator(mesh)
    boundary = lib.KIVO_M_createBoundary(mesh)
    lib.KIVO_CloseMesh(mesh)
    try:
        assert locate(lib, locator, [(0.2, 0.2), (1, 1)]).tolist() == [0, -1]
        assert rings(lib, boundary) == [[0, 1, 2]]
    finally:
        lib.KIVO_LOC_close(locator)
        lib.KIVO_BD_close(boundary)


# ---- boundaries ----


def rings(lib, boundary):
    count, total = lib.KIVO_BD_ringCount(boundary), lib.KIVO_BD_vertexCount(boundary)
    ends, vertices = np.zeros(count, dtype=np.int32), np.zeros(total, dtype=np.int32)
    assert lib.KIVO_BD_rings(boundary, count, pointer(ends), total, pointer(vertices)) == count
    return [part.tolist() for part in np.split(vertices, ends[:-1])] if count else []


@pytest.fixture
def boundary_of(lib, mesh_of):
    def make(points, faces):
        boundary = lib.KIVO_M_createBoundary(mesh_of(points, faces))
        assert boundary
        try:
            return rings(lib, boundary)
        finally:
            lib.KIVO_BD_close(boundary)

    return make


def signed_area(points, ring):
    xy = np.asarray(points, dtype=np.float64)[ring]
    return 0.5 * np.sum(xy[:, 0] * np.roll(xy[:, 1], -1) - np.roll(xy[:, 0], -1) * xy[:, 1])


def test_a_grid_with_a_hole_has_one_outer_ring_and_one_hole(lib, boundary_of):
    points, faces = grid(4, 4, quads=False)
    faces = [f for k, f in enumerate(faces) if k // 2 not in (5, 6, 9, 10)]  # the 2 x 2 middle cells
    faces = [f[::-1] if k % 3 == 0 else f for k, f in enumerate(faces)]  # orientation mixed
    found = boundary_of(points, faces)
    assert found == [[0, 1, 2, 3, 4, 9, 14, 19, 24, 23, 22, 21, 20, 15, 10, 5], [6, 11, 16, 17, 18, 13, 8, 7]]
    assert signed_area(points, found[0]) == 16 and signed_area(points, found[1]) == -4


@pytest.mark.parametrize(
    "points, faces, expected",
    [
        # Two squares touching at a corner: two outer rings.
        (
            [(0, 0), (1, 0), (1, 1), (0, 1), (2, 1), (2, 2), (1, 2)],
            [[0, 1, 2, 3], [2, 4, 5, 6]],
            [[0, 1, 2, 3], [2, 4, 5, 6]],
        ),
        # A frame of four quads around a diamond hole that touches the outer ring at (2, 0).
        (
            [(0, 0), (2, 0), (4, 0), (4, 4), (0, 4), (1, 2), (2, 3), (3, 2)],
            [[0, 1, 5, 4], [1, 2, 3, 7], [7, 3, 4, 6], [6, 4, 5]],
            [[0, 1, 2, 3, 4], [1, 5, 6, 7]],
        ),
        # A lone triangle given clockwise.
        ([(0, 0), (0, 1), (1, 0)], [[0, 1, 2]], [[0, 2, 1]]),
        ([], [], []),
    ],
)
def test_rings_meeting_at_a_vertex_stay_apart(lib, boundary_of, points, faces, expected):
    found = boundary_of(points, faces)
    assert found == expected
    for ring in found:
        assert len(set(ring)) == len(ring)


def test_rings_refuse_short_buffers(lib, mesh_of):
    boundary = lib.KIVO_M_createBoundary(mesh_of([(0, 0), (1, 0), (0, 1)], [[0, 1, 2]]))
    try:
        ends, vertices = np.zeros(1, dtype=np.int32), np.zeros(2, dtype=np.int32)
        assert lib.KIVO_BD_rings(boundary, 1, pointer(ends), 2, pointer(vertices)) == 0
        assert_status(lib, "Err_InvalidData")
        lib.KIVO_ResetStatus()
        assert lib.KIVO_BD_rings(boundary, 1, None, 3, pointer(vertices)) == 0
        assert_status(lib, "Err_InvalidData")
    finally:
        lib.KIVO_BD_close(boundary)
