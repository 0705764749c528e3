"""A mesh's results from end to end: groups built from arrays, saved with the
mesh, loaded again; volumes read and added back; copies of a loaded mesh
saved under another name; a dataset larger than one read chunk."""

import numpy as np
import pytest

import kivo.libkivopython as lib
from support.group_helpers import (
    VOLUME_COUNTS,
    VOLUME_LEVELS,
    VOLUME_VALUES,
    build_mesh,
    level_counts,
    level_values,
    scalars,
    values_for,
)

# name, location, vector, time steps, reference time, metadata
GROUPS = [
    ("depth", lib.DataOnVertices, False, [0.0], "", {}),
    ("velocity", lib.DataOnVertices, True, [0.0, 0.5, 1.75], "2021-03-04T05:06:07", {"units": "m/s"}),
    ("level", lib.DataOnFaces, False, [2.0, 4.0], "2000-01-01", {"source": "model", "note": "été"}),
    ("flux", lib.DataOnFaces, True, [0.0], "", {}),
    ("discharge", lib.DataOnEdges, False, [1.0, 2.0, 3.0], "1999-12-31T23:00:00Z", {}),
    ("flow", lib.DataOnEdges, True, [0.0, 10.0], "", {"k": "v"}),
]


def describe(group):
    """Everything a group reports about itself and its datasets."""
    return {
        "name": group.name,
        "location": group.location,
        "has_scalar": group.has_scalar,
        "reference_time": group.reference_time,
        "metadata": group.metadata,
        "count": group.dataset_count,
        "times": [group.dataset_time(i) for i in range(group.dataset_count)],
        "data": [group.data(i).tolist() for i in range(group.dataset_count)],
        "dtypes": [group.data(i).dtype for i in range(group.dataset_count)],
    }


def test_groups_built_from_arrays_come_back_from_the_file(tmp_path):
    path = tmp_path / "results.ply"
    mesh = build_mesh()
    mesh.projection = "EPSG:32633"
    for n, (name, location, vector, times, reference, metadata) in enumerate(GROUPS):
        group = mesh.add_group(name, location=location, vector=vector, file=str(path))
        for step, time in enumerate(times):
            group.add_data(values_for(location, vector, offset=10 * n + step), time)
        group.reference_time = reference
        group.metadata = metadata
    built = [describe(group) for group in mesh.groups]
    mesh.save(str(path))

    loaded = lib.PyMesh(str(path))
    assert loaded == mesh
    assert loaded.projection == "EPSG:32633"
    assert [describe(group) for group in loaded.groups] == built
    for group, (_name, _location, _vector, times, _reference, metadata) in zip(loaded.groups, GROUPS, strict=True):
        assert group.metadata == {k.encode(): v.encode() for k, v in metadata.items()}
        assert group.is_temporal == (len(times) > 1)
        assert group.edit_mode is False


def test_group_saved_by_itself_writes_the_mesh_file_with_its_groups(tmp_path):
    path = tmp_path / "single.ply"
    mesh = build_mesh()
    group = mesh.add_group("depth", file=str(path))
    group.add_data(values_for(lib.DataOnVertices), 0.5)
    group.save()
    assert group.edit_mode is False and group.minmax == (0.0, 5.0)
    loaded = lib.PyMesh(str(path))
    assert loaded == mesh
    assert describe(loaded.group("depth")) == describe(group)


def test_volumes_read_back_and_added_to_another_group(mesh, volume_group, tmp_path):
    volume_group.add_volumetric(scalars(VOLUME_VALUES), level_counts(VOLUME_COUNTS), level_values(VOLUME_LEVELS), 3.5)
    counts, levels, face_to_volume = volume_group.volumetric(0)
    values = volume_group.data(0)
    assert counts.dtype == np.dtype([("value", "u4")]) and counts["value"].tolist() == VOLUME_COUNTS
    assert levels.dtype == np.dtype([("value", "f8")]) and levels["value"].tolist() == VOLUME_LEVELS
    assert face_to_volume["value"].tolist() == [0, 2]
    assert values["U"].tolist() == VOLUME_VALUES
    assert volume_group.level_count == 2 and volume_group.dataset_time(0) == 3.5

    other = mesh.add_group("copy", location=lib.DataOnVolumes, file=str(tmp_path / "other.ply"))
    other.add_volumetric(values, counts, levels, volume_group.dataset_time(0))
    assert [a.tolist() for a in other.volumetric(0)] == [a.tolist() for a in (counts, levels, face_to_volume)]
    assert other.data(0).tolist() == values.tolist()

    path = tmp_path / "volumes.ply"
    mesh.save(str(path))
    loaded = lib.PyMesh(str(path)).group("copy")
    assert [a.tolist() for a in loaded.volumetric()] == [a.tolist() for a in (counts, levels, face_to_volume)]
    assert loaded.data().tolist() == values.tolist()


def test_copies_of_a_loaded_mesh_save_as_an_equal_mesh(tmp_path):
    source_path = tmp_path / "source.ply"
    mesh = build_mesh()
    mesh.projection = "EPSG:2154"
    for name, location, vector, times, _, _ in GROUPS:
        group = mesh.add_group(name, location=location, vector=vector, file=str(source_path))
        for step, time in enumerate(times):
            group.add_data(values_for(location, vector, offset=step), time)
    mesh.save(str(source_path))

    source = lib.PyMesh(str(source_path))
    copy = lib.PyMesh("PLY")
    copy.deep_copy(source)
    copy.data_copy(source)
    copy_path = tmp_path / "copy.ply"
    copy.save(str(copy_path))

    again, original = lib.PyMesh(str(copy_path)), lib.PyMesh(str(source_path))
    assert again == original and again.projection == original.projection == "EPSG:2154"

    def strip(group):
        return {k: v for k, v in describe(group).items() if k not in ("reference_time", "metadata")}

    assert [strip(g) for g in again.groups] == [strip(g) for g in original.groups]
    assert len(again.groups) == len(GROUPS)


@pytest.mark.parametrize("vector", [False, True])
def test_a_dataset_larger_than_two_chunks_is_read_whole(tmp_path, vector):
    count = 2500  # 1024 + 1024 + 452
    mesh = build_mesh(points=[(i, i % 7, 0) for i in range(count)], faces=(), edges=())
    group = mesh.add_group("big", vector=vector, file=str(tmp_path / "big.ply"))
    first = np.arange(count, dtype="f8") * 0.5 - 3.0
    if vector:
        values = np.zeros(count, dtype=[("U", "f8"), ("V", "f8")])
        values["U"], values["V"] = first, -first * 2
    else:
        values = scalars(first)
    group.add_data(values)
    read = group.data()
    assert read.shape == (count,) and read.dtype == values.dtype
    assert read.flags.c_contiguous and read.flags.writeable and read.flags.owndata
    assert np.array_equal(read, values)
    group.save()
    path = tmp_path / "big.ply"
    assert np.array_equal(lib.PyMesh(str(path)).group(0).data(), values)
