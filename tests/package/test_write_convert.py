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


@pytest.mark.parametrize("name", ["m.ply", "m.2dm", "m.msh", "m.nc"])
def test_formats_with_z_keep_the_heights(tmp_path, name):
    points = [[0, 0, 0], [1, 0, 2.5], [0, 1, -1e-300], [1, 1, 0]]
    mesh = kivo.from_arrays(points, [[0, 1, 2], [1, 3, 2]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert kivo.write(mesh, tmp_path / name).dropped == ()
    assert np.array_equal(kivo.points(kivo.read(tmp_path / name)), kivo.points(mesh))


@pytest.mark.parametrize(
    "precision, groups, dropped",
    [
        # -1e-300 has no float32 but -0.0.
        (
            None,
            [],
            (
                "the exact z of 1 of 4 vertices (written as the variable BOTTOM, changed by up to 1e-300; "
                "precision='double' (kivo convert --precision double) keeps them)",
            ),
        ),
        ("double", [], ()),
        ("double", ["depth"], ()),
        # A group of that name is the bed already: the heights have no place.
        ("double", ["BOTTOM"], ("the z coordinate of 2 of 4 vertices",)),
    ],
)
def test_selafin_holds_the_heights_as_its_bed_variable(tmp_path, precision, groups, dropped):
    points = [[0, 0, 0], [1, 0, 2.5], [0, 1, -1e-300], [1, 1, 0]]
    mesh = kivo.from_arrays(points, [[0, 1, 2], [1, 3, 2]])
    for name in groups:
        group = mesh.add_group(name, file="", driver="PLY")
        for hours in (0.0, 1.0):
            group.add_data(kivo.value_array([hours] * 4), hours)
        group.save()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = kivo.write(mesh, tmp_path / "m.slf", precision=precision)
    assert report.dropped == dropped and len(caught) == len(dropped)
    back = kivo.read(tmp_path / "m.slf")
    assert np.array_equal(kivo.points(back)[:, 2], np.zeros(4))
    bed = back.group("BOTTOM")
    if "BOTTOM" not in groups:
        steps = [kivo.values(bed, i) for i in range(bed.dataset_count)]
        wanted = np.array([p[2] for p in points], dtype=np.float32 if precision is None else np.float64)
        assert len(steps) == (2 if groups else 1)
        assert all(step.tobytes() == wanted.astype(np.float64).tobytes() for step in steps)
    # A flat mesh gets no bed variable.
    flat = kivo.from_arrays([p[:2] for p in points], [[0, 1, 2], [1, 3, 2]])
    kivo.write(flat, tmp_path / "flat.slf")
    assert kivo.read(tmp_path / "flat.slf").group_count == 0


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
    assert item.endswith("; precision='double' (kivo convert --precision double) keeps them)")
    assert [str(w.message) for w in caught] == [f"{tmp_path / 'm.slf'} cannot hold {item}: left out"]


def test_the_precision_option_keeps_utm_coordinates_and_leaves_the_mesh_alone(tmp_path):
    # Northings of UTM zones: float32 steps of 0.5 m there.
    mesh = kivo.from_arrays([[500000.1, 5000000.3], [500010.2, 5000000.3], [500000.1, 5000010.7]], [[0, 1, 2]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert kivo.write(mesh, tmp_path / "m.slf", precision="double").dropped == ()
    assert np.array_equal(kivo.points(kivo.read(tmp_path / "m.slf")), kivo.points(mesh))
    assert mesh.metadata == {}
    kivo.write(mesh, tmp_path / "m.ply")
    with pytest.warns(kivo.DataLossWarning, match="changed by up to 0.2"):
        kivo.convert(tmp_path / "m.ply", tmp_path / "single.slf")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kivo.convert(tmp_path / "m.ply", tmp_path / "double.slf", precision="double")
    with pytest.raises(ValueError, match="precision is 'single' or 'double'"):
        kivo.write(mesh, tmp_path / "x.slf", precision="quad")
    assert not (tmp_path / "x.slf").exists()


# ---- failed writes, and what a format holds under another form ----


def _mixed_mesh():
    """Two triangles and a quadrilateral, with a vertex group and a face group."""
    points = [[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0], [1, 1, 0], [2, 1, 0]]
    mesh = kivo.from_arrays(points, [[0, 1, 4], [0, 4, 3], [1, 2, 5, 4]])
    for name, location, values in (
        ("depth", kivo.DataOnVertices, [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]),
        ("roughness", kivo.DataOnFaces, [0.01, 0.02, 0.03]),
    ):
        group = mesh.add_group(name, location=location, file="", driver="PLY")
        group.add_data(kivo.value_array(values), 0.0)
        group.save()
    return mesh


def _fail_after_the_mesh_file(monkeypatch):
    def refuse(*args, **kwargs):
        raise KivoError(kivo.Err_InvalidData, "the check failed")

    monkeypatch.setattr(kivo._io, "_reload", refuse)


def _fail_writing_a_companion(monkeypatch):
    def refuse(*args, **kwargs):
        raise KivoError(kivo.Err_FailToWriteToDisk, "disk full")

    monkeypatch.setattr(kivo._io, "_write_group", refuse)


KivoError = kivo.KivoError


@pytest.mark.parametrize(
    "name, fault",
    [
        ("m.slf", None),  # refused by the writer: one face shape per file
        ("m.ply", _fail_after_the_mesh_file),
        ("m.2dm", _fail_writing_a_companion),
    ],
)
@pytest.mark.parametrize("existing", [True, False])
def test_a_failed_write_leaves_the_old_files_or_none(tmp_path, monkeypatch, name, fault, existing):
    mesh = _mixed_mesh()
    companion = tmp_path / "m_depth.dat"
    if existing:
        (tmp_path / name).write_bytes(b"old mesh")
        companion.write_bytes(b"old depth")
        (tmp_path / name).chmod(0o640)
    if fault is not None:
        fault(monkeypatch)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        with pytest.raises(KivoError):
            kivo.write(mesh, tmp_path / name)
    if existing:
        assert (tmp_path / name).read_bytes() == b"old mesh" and companion.read_bytes() == b"old depth"
        assert (tmp_path / name).stat().st_mode & 0o777 == 0o640
        assert sorted(os.listdir(tmp_path)) == sorted([name, companion.name])
    else:
        assert os.listdir(tmp_path) == []


def test_a_link_keeps_pointing_at_the_old_file_after_a_failed_write(tmp_path, monkeypatch):
    (tmp_path / "real.ply").write_bytes(b"old mesh")
    (tmp_path / "link.ply").symlink_to("real.ply")
    _fail_after_the_mesh_file(monkeypatch)
    with pytest.raises(KivoError):
        kivo.write(_mixed_mesh(), tmp_path / "link.ply")
    assert (tmp_path / "link.ply").is_symlink() and (tmp_path / "link.ply").read_bytes() == b"old mesh"
    assert sorted(os.listdir(tmp_path)) == ["link.ply", "real.ply"]


def test_3d_selafin_to_ugrid_writes_the_mesh_and_names_the_volume_groups(tmp_path, realdata, capsys):
    source = realdata / "selafin" / "r3d_bump.slf"
    with pytest.warns(kivo.DataLossWarning) as caught:
        report = kivo.convert(source, tmp_path / "b.nc")
    names = ["ELEVATION Z", "VELOCITY", "VELOCITY W", "DYNAMIC PRESSURE"]
    assert [str(w.message) for w in caught if "on volumes" in str(w.message)] == [
        f"{tmp_path / 'b.nc'} cannot hold dataset group {name!r} "
        f"({'vector' if name == 'VELOCITY' else 'scalar'} on volumes, 3 time steps): left out"
        for name in names
    ]
    assert report.driver == "Ugrid"
    with kivo.read(source) as mesh, kivo.read(tmp_path / "b.nc") as back:
        assert np.array_equal(kivo.cells(back)[3], kivo.cells(mesh)[3])
    from kivo.__main__ import main

    assert main(["convert", str(source), str(tmp_path / "c.nc")]) == 0
    assert "DYNAMIC PRESSURE" in capsys.readouterr().err


def test_one_step_groups_go_into_every_step_of_a_selafin_file(tmp_path):
    # As a UGRID file of one bed elevation and a depth of several steps.
    mesh = kivo.from_arrays([[0, 0], [1, 0], [0, 1], [1, 1]], [[0, 1, 2], [1, 3, 2]])
    elevation = mesh.add_group("elevation", file="", driver="PLY")
    elevation.add_data(kivo.value_array([-1.0, -2.0, -3.0, -4.5]), 0.0)
    elevation.save()
    depth = mesh.add_group("depth", file="", driver="PLY")
    for hours in (0.0, 0.5, 1.0):
        depth.add_data(kivo.value_array([hours + 0.25] * 4), hours)
    depth.save()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        kivo.write(mesh, tmp_path / "m.nc")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = kivo.convert(tmp_path / "m.nc", tmp_path / "m.slf")
    assert report.dropped == ()
    back = kivo.read(tmp_path / "m.slf")
    bed, water = back.group("elevation"), back.group("depth")
    assert [bed.dataset_time(i) for i in range(3)] == [water.dataset_time(i) for i in range(3)] == [0.0, 0.5, 1.0]
    assert all(kivo.values(bed, i).tolist() == [-1.0, -2.0, -3.0, -4.5] for i in range(3))
    assert [kivo.values(water, i)[0] for i in range(3)] == [0.25, 0.75, 1.25]


def test_quadrilaterals_split_into_triangles_on_request(tmp_path):
    mesh = _mixed_mesh()
    with pytest.raises(KivoError, match=r"split_quads=True \(kivo convert --split-quads\)"):
        kivo.write(mesh, tmp_path / "m.slf")
    with pytest.warns(kivo.DataLossWarning, match="'roughness'"):
        kivo.write(mesh, tmp_path / "m.slf", split_quads=True)
    back = kivo.read(tmp_path / "m.slf")
    assert kivo.cells(back)[3].tolist() == [[0, 1, 4], [0, 4, 3], [1, 2, 5], [1, 5, 4]]
    assert kivo.values(back.group("depth")).tobytes() == kivo.values(mesh.group("depth")).tobytes()
    # Face values follow their face into both halves; the mesh itself stays as it was.
    kivo.write(mesh, tmp_path / "m.ply", split_quads=True)
    assert kivo.values(kivo.read(tmp_path / "m.ply").group("roughness")).tolist() == [0.01, 0.02, 0.03, 0.03]
    assert sorted(kivo.cells(mesh)) == [3, 4] and mesh.face_count == 3
    from kivo.__main__ import main

    kivo.write(mesh, tmp_path / "mixed.ply")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        assert main(["convert", "--split-quads", str(tmp_path / "mixed.ply"), str(tmp_path / "cli.slf")]) == 0
    assert kivo.read(tmp_path / "cli.slf").face_count == 4


def test_convert_help_names_the_options_of_selafin_files(capsys):
    from kivo.__main__ import main

    with pytest.raises(SystemExit):
        main(["convert", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert "--split-quads" in text and "--precision {single,double}" in text and "double (keeps them exact)" in text


@pytest.mark.parametrize(
    "name, groups, wanted",
    [
        # Two groups of one name: the second is numbered.
        (
            "m.nc",
            [("Physical", kivo.DataOnFaces), ("Physical", kivo.DataOnEdges)],
            ("dataset group 'Physical' (scalar on edges, 1 time step): written as 'Physical_2'", "Physical_2"),
        ),
        # SELAFIN keeps 16 characters of a name.
        (
            "m.slf",
            [("water surface elevation", kivo.DataOnVertices)],
            (
                "dataset group 'water surface elevation' (scalar on vertices, 1 time step): "
                "cut to 16 characters: 'water surface el'",
                "water surface el",
            ),
        ),
    ],
)
def test_groups_written_under_another_name_are_named_so(tmp_path, name, groups, wanted):
    mesh = kivo.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], [[0, 1]])
    for group_name, location in groups:
        group = mesh.add_group(group_name, location=location, file="", driver="PLY")
        group.add_data(kivo.value_array([1.0] * {kivo.DataOnFaces: 1, kivo.DataOnEdges: 1}.get(location, 3)))
        group.save()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = kivo.write(mesh, tmp_path / name)
    texts = [str(w.message) for w in caught]
    assert f"{tmp_path / name} cannot hold the name of {wanted[0]}" in texts
    assert not any("left out" in text and groups[-1][0] in text for text in texts)
    assert report.renamed == ((groups[-1][0], wanted[1]),)
    assert kivo.read(tmp_path / name).group(wanted[1]) is not None


def test_a_script_run_again_writes_its_group_file_again(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    runs = []
    for run in range(2):
        mesh = kivo.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]])
        group = mesh.add_group("d", file="g.ply")
        group.add_data(kivo.value_array([1.0 + run, 2.0, 3.0]))
        group.save()
        runs.append((mesh, group))  # the first run's objects still live
    assert kivo.values(kivo.read("g.ply").group("d")).tolist() == [2.0, 2.0, 3.0]
    # A group copied from a mesh read from a file still never replaces it.
    source = kivo.read("g.ply")
    before = (tmp_path / "g.ply").read_bytes()
    copy = kivo.from_arrays([[0, 0], [2, 0], [0, 2]], [[0, 1, 2]]).add_group(source.group("d"))
    with pytest.raises(ValueError, match="Err_FailToWriteToDisk"):
        copy.save()
    assert (tmp_path / "g.ply").read_bytes() == before


def test_a_gmsh_mesh_of_triangles_and_quads_converts_to_selafin_split(tmp_path, realdata):
    source = realdata / "msh" / "mixedtriquad.msh"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        kivo.convert(source, tmp_path / "m.slf", split_quads=True)
    with kivo.read(source) as mesh, kivo.read(tmp_path / "m.slf") as back:
        sizes = {size: len(block) for size, block in kivo.cells(mesh).items()}
        assert sizes[4] and back.face_count == sizes[3] + 2 * sizes[4]
        assert np.array_equal(kivo.points(back)[:, :2], kivo.points(mesh)[:, :2].astype(np.float32))
