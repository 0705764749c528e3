"""kivo.equal and kivo.diff: everything a mesh carries, bit for bit."""

import numpy as np
import pytest

import kivo

SQUARE = [[0.0, 0.0, 1.0], [1.0, 0.0, 2.0], [1.0, 1.0, 3.0], [0.0, 1.0, 4.0]]
NAN_WITH_PAYLOAD = np.frombuffer(np.uint64(0x7FF8_0000_0000_0001).tobytes(), np.float64)[0]


def square(tmp_path, name, change=None):
    """A square with a vertex group of two steps, written to and read from a PLY file."""
    points = np.array(SQUARE)
    depth = [np.array([0.5, 1.0, np.nan, 2.0]), np.array([1.5, 2.0, 2.5, 3.0])]
    times, reference, metadata, group_name = [0.0, 1.5], "2026-03-14T06:00:00", {"units": "m"}, "depth"
    if change == "vertex":
        points[2, 2] = np.nextafter(3.0, 4.0)
    elif change == "value":
        depth[1] = depth[1].copy()
        depth[1][3] = 99.0
    elif change == "nan payload":
        depth[0] = depth[0].copy()
        depth[0][2] = NAN_WITH_PAYLOAD
    elif change == "time":
        times = [0.0, 2.0]
    elif change == "reference time":
        reference = "2026-03-14T07:00:00"
    elif change == "group metadata":
        metadata = {"units": "ft"}
    elif change == "group name":
        group_name = "level"
    mesh = kivo.from_arrays(points, [[0, 1, 2, 3]], projection="EPSG:2154" if change != "projection" else "")
    if change == "mesh metadata":
        mesh.add_metadata("title", "other")
    path = tmp_path / f"{name}.ply"
    group = mesh.add_group(group_name, file=str(path))
    for hour, step in zip(times, depth, strict=True):
        group.add_data(kivo.value_array(step), hour)
    group.reference_time = reference
    for key, value in metadata.items():
        group.add_metadata(key, value)
    if change == "extra group":
        extra = mesh.add_group("speed", file=str(path))
        extra.add_data(kivo.value_array(np.zeros(4)), 0.0)
    kivo.write(mesh, path)
    return kivo.read(path)


def test_a_mesh_equals_its_copy_written_and_read(tmp_path):
    first, second = square(tmp_path, "a"), square(tmp_path, "b")
    assert kivo.diff(first, second) == []
    assert kivo.equal(first, second)


@pytest.mark.parametrize(
    "change, expected",
    [
        ("vertex", "vertices: 1 of 4 differ (first at 2)"),
        ("value", "group 0 ('depth') step 1 values: 1 of 4 differ (first at 3)"),
        ("nan payload", "group 0 ('depth') step 0 values: 1 of 4 differ (first at 2)"),
        ("time", "group 0 ('depth') times: 1 of 2 differ (first at 1)"),
        ("reference time", "group 0 ('depth') reference time: '2026-03-14T06:00:00' != '2026-03-14T07:00:00'"),
        ("group metadata", "group 0 ('depth') metadata: values differ for units"),
        ("group name", "group 0 ('depth') name: 'depth' != 'level'"),
        ("projection", "projection: 'EPSG:2154' != ''"),
        ("mesh metadata", "metadata: only in the second: title"),
        ("extra group", "groups: ['depth'] != ['depth', 'speed']"),
    ],
)
def test_diff_names_each_kind_of_difference(tmp_path, change, expected):
    first, second = square(tmp_path, "a"), square(tmp_path, "b", change)
    assert expected in kivo.diff(first, second)
    assert not kivo.equal(first, second)


def test_values_that_geometry_equality_misses(tmp_path):
    # `==` compares geometry only: a copy whose values are all different still compares equal.
    first, second = square(tmp_path, "a"), square(tmp_path, "b", "value")
    assert first == second
    assert not kivo.equal(first, second)


def test_volume_groups_are_compared_step_by_step(realdata):
    path = realdata / "selafin" / "r3d_bump.slf"
    assert kivo.diff(kivo.read(path), kivo.read(path)) == []


def test_only_meshes_are_compared():
    with pytest.raises(TypeError, match="compares meshes"):
        kivo.diff(kivo.from_arrays(SQUARE), "mesh.ply")
