"""Plain arrays in and out: the helpers against meshio's and plyfile's arrays."""

import meshio
import numpy as np
import plyfile
import pytest

import kivo

POINTS = np.array([[0.0, 0.0, 0.5], [1.0, 0.0, 0.25], [1.0, 1.0, 0.0], [0.0, 1.0, -1.0], [2.0, 0.5, 0.125]])
TRIANGLES = np.array([[1, 4, 2]])
QUADS = np.array([[0, 1, 2, 3]])


def test_meshio_arrays_go_in_and_come_back(tmp_path):
    source = meshio.Mesh(POINTS, [("quad", QUADS), ("triangle", TRIANGLES)], point_data={"z": POINTS[:, 2]})
    mesh = kivo.from_arrays(source.points, [block.data for block in source.cells])
    assert np.array_equal(kivo.points(mesh), source.points)
    assert {k: v.tolist() for k, v in kivo.cells(mesh).items()} == {4: QUADS.tolist(), 3: TRIANGLES.tolist()}
    assert {k: v.tolist() for k, v in kivo.face_numbers(mesh).items()} == {4: [0], 3: [1]}
    # Through a file written by meshio and read by kivo, and back.
    meshio.write(tmp_path / "m.ply", source, binary=False)
    read = kivo.read(tmp_path / "m.ply")
    assert kivo.points(read).tobytes() == source.points.tobytes()
    assert sorted(kivo.cells(read)) == [3, 4]
    kivo.write(read, tmp_path / "k.ply")
    again = meshio.read(tmp_path / "k.ply")
    assert again.points.tobytes() == source.points.tobytes()
    assert {block.type: block.data.tolist() for block in again.cells} == {
        "quad": QUADS.tolist(),
        "triangle": TRIANGLES.tolist(),
    }


def test_plyfile_record_arrays_and_face_lists(realdata):
    data = plyfile.PlyData.read(realdata / "ply" / "tet.ply")
    vertex = data["vertex"].data  # fields x, y, z in lower case, float32
    faces = list(data["face"].data["vertex_indices"])
    mesh = kivo.read(realdata / "ply" / "tet.ply")
    assert np.array_equal(kivo.vertex_array(vertex), mesh.vertices)
    built = kivo.from_arrays(vertex, faces)
    assert built == mesh


@pytest.mark.parametrize(
    "points, expected",
    [
        (np.array([[1, 2], [3, 4]]), [(1, 2, 0), (3, 4, 0)]),
        ([[1.5, 2.5, 3.5]], [(1.5, 2.5, 3.5)]),
        (np.array([(1.0, 2.0, 3.0)], dtype=[("Z", "f4"), ("X", "f8"), ("Y", "f8")]), [(2, 3, 1)]),
        (np.array([(1.0, 2.0)], dtype=[("x", "f8"), ("y", "f8")]), [(1, 2, 0)]),
        (np.zeros((0, 3)), []),
    ],
)
def test_vertex_array_forms(points, expected):
    array = kivo.vertex_array(points)
    assert array.dtype.names == ("X", "Y", "Z") and array.tolist() == expected


@pytest.mark.parametrize(
    "cells, expected",
    [
        (np.array([[0, 1, 2]]), [(3, 0, 1, 2)]),
        ([np.array([[0, 1, 2, 3]]), np.array([[1, 4, 2]])], [(4, 0, 1, 2, 3), (3, 1, 4, 2, 0)]),
        ([[0, 1, 2, 3], [1, 4, 2], (4, 3, 2, 1, 0)], [(4, 0, 1, 2, 3, 0), (3, 1, 4, 2, 0, 0), (5, 4, 3, 2, 1, 0)]),
        ([[0, 1, 2], [2, 3, 4]], [(3, 0, 1, 2), (3, 2, 3, 4)]),
    ],
)
def test_face_array_forms(cells, expected):
    array = kivo.face_array(cells, vertex_count=5)
    assert array.dtype.names[0] == "Vertices" and array.tolist() == expected
    mesh = kivo.from_arrays(POINTS, cells)
    assert mesh.face_count == len(expected)


@pytest.mark.parametrize(
    "cells, words",
    [
        (np.array([[0, 1, -1]]), "vertex -1"),
        ([[0, 1, 2], [0, 5, 1]], "vertex 5, but there are only 5 vertices"),
        (np.array([[0, 1]]), "3 vertices or more"),
        ([[0, 1, 2], [3, 4]], "3 vertices or more"),
        (np.array([[0.5, 1, 2]]), "whole vertex numbers"),
        (np.zeros((2, 3, 1), dtype=int), "(m, k)"),
    ],
)
def test_bad_faces_are_refused(cells, words):
    with pytest.raises(kivo.KivoError, match=None) as caught:
        kivo.face_array(cells, vertex_count=5)
    assert caught.value.status is kivo.Err_InvalidData and words in caught.value.message


def test_point_clouds_edges_and_values(tmp_path):
    cloud = kivo.from_arrays(POINTS, np.zeros((0, 3), dtype=int), [[0, 1], [3, 4]])
    assert (cloud.vertex_count, cloud.face_count, cloud.edge_count) == (5, 0, 2)
    assert kivo.cells(cloud) == {}
    assert kivo.edge_array([[0, 1], [3, 4]]).tolist() == [(0, 1), (3, 4)]
    with pytest.raises(kivo.KivoError, match="only 5 vertices"):
        kivo.from_arrays(POINTS, (), [[0, 5]])

    depth = cloud.add_group("depth", file=str(tmp_path / "c.ply"))
    depth.add_data(kivo.value_array(np.arange(5.0)), 0.0)
    flow = cloud.add_group("flow", vector=True, file=str(tmp_path / "c.ply"))
    flow.add_data(kivo.value_array(np.arange(5.0), -np.arange(5.0)), 0.0)
    flow.add_data(kivo.value_array(np.ones((5, 2))), 1.0)
    assert kivo.values(depth).tolist() == [0, 1, 2, 3, 4]
    for values in kivo.values(depth), kivo.values(flow, 1):
        assert values.dtype == np.float64 and values.flags.c_contiguous and values.flags.writeable
        values[:] = -7  # the caller's own array: the next read gives the group's values again
    assert kivo.values(depth).tolist() == [0, 1, 2, 3, 4] and kivo.values(flow, 1).tolist() == [[1, 1]] * 5
    assert kivo.values(flow, 0)[:, 1].tolist() == [0, -1, -2, -3, -4]
    assert kivo.values(flow, -1).tolist() == [[1, 1]] * 5
    with pytest.raises(IndexError):
        kivo.values(flow, 2)
    with pytest.raises(kivo.KivoError, match="differ in shape"):
        kivo.value_array([1.0], [1.0, 2.0])


def test_a_closed_mesh_gives_no_arrays():
    mesh = kivo.from_arrays(POINTS, [TRIANGLES])
    mesh.__exit__(None, None, None)
    for helper in (kivo.points, kivo.cells):
        with pytest.raises(kivo.KivoError, match="closed"):
            helper(mesh)


@pytest.fixture
def stepped():
    """A square of two triangles with a vertex group of three steps."""
    mesh = kivo.from_arrays([[0, 0], [1, 0], [0, 1], [1, 1]], [[0, 1, 2], [1, 3, 2]])
    group = mesh.add_group("depth", file="", driver="PLY")
    for hours in (0.0, 1.0, 2.0):
        group.add_data(kivo.value_array([hours] * 4), hours)
    group.save()
    return mesh


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda m: kivo.values(m.group(0), 3),
            r"time step 3 out of range: group 'depth' has 3 time steps \(0 to 2, or -3 to -1\)",
        ),
        (lambda m: kivo.values(m.group(0), -4), "time step -4 out of range"),
        (lambda m: kivo.to_meshio(m, step=99), "time step 99 out of range: the mesh's longest group has 3 time steps"),
        (lambda m: kivo.plot(m, group=0, step=3), "time step 3 out of range"),
        (
            lambda m: kivo.plot(m, group=1),
            r"group 1 out of range: the mesh has 1 dataset group \(0 to 0, or -1 to -1\)",
        ),
        (lambda m: kivo.plot(m, group=-2), "group -2 out of range"),
    ],
)
def test_indices_past_the_steps_or_groups_name_the_range(stepped, call, message):
    with pytest.raises(IndexError, match=message):
        call(stepped)


def test_values_of_what_the_mesh_has_no_group_for(stepped):
    assert kivo.values(stepped.group(0), -1).tolist() == [2.0] * 4
    assert kivo.to_meshio(stepped, step=-1).point_data["depth"].tolist() == [2.0] * 4
    with pytest.raises(TypeError, match=r"PyMesh.group\(name\) gives None for a name the mesh has no group of"):
        kivo.values(stepped.group("nope"))
    with pytest.raises(kivo.KivoError, match="an index past the group count") as caught:
        kivo.values(stepped.group(5))
    assert caught.value.status is kivo.Err_IncompatibleDatasetGroup
