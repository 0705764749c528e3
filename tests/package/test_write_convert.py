"""kivo.write and kivo.convert: the suffix picks the format, groups travel, losses are named."""

import os
import warnings

import numpy as np
import plyfile
import pytest

import kivo


def _group_values(group):
    return [group.data(i).tobytes() for i in range(group.dataset_count)], [
        group.dataset_time(i) for i in range(group.dataset_count)
    ]


def _same_groups(left, right):
    for a, b in zip(left.groups, right.groups, strict=True):
        assert (a.name, a.location, a.has_scalar, a.reference_time) == (
            b.name,
            b.location,
            b.has_scalar,
            b.reference_time,
        )
        assert _group_values(a) == _group_values(b)


@pytest.fixture
def estuary_2dm(tmp_path):
    """The example as 2DM with its groups beside it as DAT files, read back."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        report = kivo.convert(kivo.examples.path("estuary.ply"), tmp_path / "est.2dm")
    return kivo.read(tmp_path / "est.2dm", datasets=report.files[1:])


def test_converting_to_2dm_writes_dat_files_and_names_what_2dm_cannot_hold(tmp_path, estuary):
    with pytest.warns(kivo.DataLossWarning) as caught:
        report = kivo.convert(kivo.examples.path("estuary.ply"), tmp_path / "est.2dm")
    texts = [str(w.message) for w in caught]
    assert any("projection (EPSG:32630)" in text for text in texts)
    assert any("metadata 'title'" in text for text in texts) and any("metadata 'source'" in text for text in texts)
    assert report.driver == "2DM" and report.path == tmp_path / "est.2dm"
    assert report.datasets == tuple(
        (name, tmp_path / f"est_{safe}.dat")
        for name, safe in [
            ("bed elevation", "bed_elevation"),
            ("water depth", "water_depth"),
            ("velocity", "velocity"),
            ("Manning n", "Manning_n"),
        ]
    )
    assert sorted(os.listdir(tmp_path)) == sorted(path.name for path in report.files)
    assert set(report.dropped) >= {"the projection (EPSG:32630)", "the metadata 'title'"}

    back = kivo.read(tmp_path / "est.2dm", datasets=[entry.path for entry in report.datasets])
    assert back == estuary
    _same_groups(estuary, back)


def test_a_2dm_mesh_written_as_ply_keeps_every_group(tmp_path, estuary_2dm):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = kivo.write(estuary_2dm, tmp_path / "out.ply")
    assert (report.driver, report.datasets, report.dropped) == ("PLY", (), ())
    assert (tmp_path / "out.ply").read_bytes()[:4] == b"ply\n"
    # plyfile sees the geometry and the one-step groups as ordinary properties.
    data = plyfile.PlyData.read(tmp_path / "out.ply")
    vertex = data["vertex"].data
    assert np.array_equal(np.column_stack([vertex["x"], vertex["y"], vertex["z"]]), kivo.points(estuary_2dm))
    columns = [vertex[name].tobytes() for name in vertex.dtype.names]
    for group in estuary_2dm.groups:
        if group.location == kivo.DataOnVertices and group.has_scalar:
            assert all(kivo.values(group, i).tobytes() in columns for i in range(group.dataset_count))
    faces = data["face"].data["vertex_indices"]
    assert [list(f) for f in faces[:2]] == [list(c) for c in kivo.cells(estuary_2dm)[4][:2]]
    back = kivo.read(tmp_path / "out.ply")
    assert back == estuary_2dm
    _same_groups(estuary_2dm, back)


@pytest.mark.parametrize("name, driver", [("x.PLY", "PLY"), ("x.2dm", "2DM"), ("noext", "PLY")])
def test_the_suffix_or_the_driver_picks_the_format(tmp_path, estuary, name, driver):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        report = kivo.write(estuary, tmp_path / name, driver="ply" if name == "noext" else None)
    assert report.driver == driver
    assert kivo.read(tmp_path / name).driver_name == driver


@pytest.mark.parametrize(
    "name, options, status",
    [
        ("x.obj", {}, kivo.Err_UnknownFormat),
        ("x.dat", {}, kivo.Err_MissingDriverCapability),
        ("x.ply", {"driver": "DAT"}, kivo.Err_MissingDriverCapability),
        ("x.ply", {"driver": "no"}, kivo.Err_MissingDriver),
        ("missing/x.ply", {}, kivo.Err_FailToWriteToDisk),
    ],
)
def test_targets_that_cannot_be_written(tmp_path, estuary, name, options, status):
    with pytest.raises(kivo.KivoError) as caught:
        kivo.write(estuary, tmp_path / name, **options)
    assert caught.value.status is status
    assert not (tmp_path / name).exists()
    if status is kivo.Err_UnknownFormat:
        assert "writable: 2DM (.2dm), PLY (.ply)" in caught.value.message


def test_group_names_become_safe_distinct_file_names(tmp_path):
    mesh = kivo.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]])
    for name in ("a/b: c", "a/b: c", "../up", "é"):
        group = mesh.add_group(name, file=str(tmp_path / "g.ply"))
        group.add_data(kivo.value_array([1.0, 2.0, 3.0]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = kivo.write(mesh, tmp_path / "m.2dm")
    assert [(name, path.name) for name, path in report.datasets] == [
        ("a/b: c", "m_a_b_c.dat"),
        ("a/b: c", "m_a_b_c_2.dat"),
        ("../up", "m_up.dat"),
        ("é", "m_group.dat"),
    ]
    assert sorted(os.listdir(tmp_path)) == sorted(path.name for path in report.files)


def test_groups_no_companion_can_hold_are_named(tmp_path):
    mesh = kivo.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], [[0, 1]])
    group = mesh.add_group("flux", location=kivo.DataOnEdges, file=str(tmp_path / "g.ply"))
    group.add_data(kivo.value_array([0.5]))
    with pytest.warns(kivo.DataLossWarning, match="'flux' \\(scalar on edges, 1 time step\\)"):
        report = kivo.write(mesh, tmp_path / "m.2dm")
    assert report.datasets == ()


def test_writing_leaves_the_source_mesh_as_it_was(tmp_path, estuary):
    before = [g.name for g in estuary.groups]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        kivo.write(estuary, tmp_path / "m.2dm")
    assert [g.name for g in estuary.groups] == before and estuary.projection == "EPSG:32630"


@pytest.mark.parametrize(
    "name, keeps_z", [("m.ply", True), ("m.2dm", True), ("m.msh", True), ("m.nc", True), ("m.slf", False)]
)
def test_a_format_without_z_names_the_heights_it_drops(tmp_path, name, keeps_z):
    points = [[0, 0, 0], [1, 0, 2.5], [0, 1, -1e-300], [1, 1, 0]]
    mesh = kivo.from_arrays(points, [[0, 1, 2], [1, 3, 2]])
    flat = kivo.from_arrays([p[:2] for p in points], [[0, 1, 2], [1, 3, 2]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kivo.write(flat, tmp_path / f"flat_{name}")
        if keeps_z:
            assert kivo.write(mesh, tmp_path / name).dropped == ()
            assert np.array_equal(kivo.points(kivo.read(tmp_path / name)), kivo.points(mesh))
            return
    with pytest.warns(kivo.DataLossWarning, match="cannot hold the z coordinate of 2 of 4 vertices"):
        report = kivo.write(mesh, tmp_path / name)
    assert report.dropped == ("the z coordinate of 2 of 4 vertices",)
    kivo.write(mesh, tmp_path / "source.ply")
    with pytest.warns(kivo.DataLossWarning, match="z coordinate of 2 of 4"):
        kivo.convert(tmp_path / "source.ply", tmp_path / f"converted_{name}")


@pytest.mark.parametrize("precision, rounds", [(None, True), ("double", False)])
def test_a_single_precision_file_names_the_coordinates_it_rounds(tmp_path, precision, rounds):
    # 0.1 and 500000.3 have no float32 of the same value; 0.5 and 2 do.
    mesh = kivo.from_arrays([[0.1, 0.5], [2, 0.5], [0.5, 500000.3]], [[0, 1, 2]])
    if precision:
        mesh.add_metadata("selafin:precision", precision)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = kivo.write(mesh, tmp_path / "m.slf")
    if not rounds:
        assert report.dropped == () and caught == []
        return
    (item,) = report.dropped
    assert item.startswith("the exact x and y of 2 of 3 vertices (changed by up to 0.")
    assert [str(w.message) for w in caught] == [f"{tmp_path / 'm.slf'} cannot hold {item}: left out"]
