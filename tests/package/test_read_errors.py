"""kivo.read: errors that say what happened, warnings that keep the mesh."""

import os
import pickle
import threading
import warnings

import pytest

import kivo
import kivo.libkivopython as lib
from kivo.__main__ import main

GARBAGE = bytes(range(256)) * 4


@pytest.mark.parametrize(
    "name, content, status, words",
    [
        ("model.slf", GARBAGE, kivo.Err_UnknownFormat, ["no driver reads", "model.slf", "readable: ", "PLY"]),
        ("garbage.ply", GARBAGE, kivo.Err_UnknownFormat, ["no driver reads"]),
        ("empty.2dm", b"", kivo.Err_UnknownFormat, ["no driver reads", "empty.2dm"]),
        ("results.dat", b'DATASET\nOBJTYPE "mesh2d"\nBEGSCL\n', kivo.Err_UnknownFormat, ["hold datasets"]),
        (
            "short.ply",
            b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nend_header\n1\n",
            kivo.Err_InvalidData,
            ["vertex"],
        ),
    ],
)
def test_unreadable_files_raise_with_the_library_message(tmp_path, name, content, status, words):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(kivo.KivoError) as caught:
        kivo.read(path)
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.status is status
    assert str(error).startswith(f"{status.name}: ")
    for word in words:
        assert word in error.message


@pytest.mark.parametrize("make", [lambda p: p.mkdir(), lambda p: None], ids=["folder", "missing"])
def test_folders_and_missing_files_are_not_found(tmp_path, make):
    path = tmp_path / "mesh.ply"
    make(path)
    with pytest.raises(kivo.KivoError) as caught:
        kivo.read(path)
    assert caught.value.status is kivo.Err_FileNotFound
    assert "mesh.ply" in caught.value.message


def test_the_library_message_is_there_after_a_module_failure():
    with pytest.raises(ValueError, match="Err_FileNotFound"):
        lib.PyMesh("/no/such/file.ply")
    assert kivo.last_message() == "no file /no/such/file.ply"


def test_errors_pickle_with_status_and_message():
    error = pickle.loads(pickle.dumps(kivo.KivoError(kivo.Err_InvalidData, "line 3: bad")))
    assert (error.status, error.message, str(error)) == (
        kivo.Err_InvalidData,
        "line 3: bad",
        "Err_InvalidData: line 3: bad",
    )


def test_a_mesh_with_a_bad_element_loads_with_a_warning(bad_element_file):
    with pytest.warns(kivo.KivoWarning) as caught:
        mesh = kivo.read(bad_element_file)
    assert mesh.face_count == 2 and mesh.vertex_count == 4
    warning = caught[0].message
    assert warning.status is kivo.Warn_ElementWithInvalidNode and warning.message
    # The module's own name is back in place, and its strict behaviour with it.
    assert lib.last_status is kivo.last_status
    with pytest.raises(ValueError, match=r"^Warn_ElementWithInvalidNode$"):
        lib.PyMesh(str(bad_element_file))


def test_strict_reading_raises_on_a_warning(bad_element_file):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(kivo.KivoError) as caught:
            kivo.read(bad_element_file, strict=True)
    assert caught.value.status is kivo.Warn_ElementWithInvalidNode


def test_other_threads_keep_strict_loads_while_one_reads(bad_element_file, monkeypatch):
    # While one thread is inside kivo.read, a plain PyMesh load on another
    # thread still raises on the warning.
    inside, release = threading.Event(), threading.Event()
    real_pymesh = lib.PyMesh

    def slow_load(uri):
        inside.set()
        release.wait(5)
        return real_pymesh(uri)

    monkeypatch.setattr("kivo._io.PyMesh", slow_load)
    reader = threading.Thread(target=lambda: kivo.read(bad_element_file))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reader.start()
        assert inside.wait(5)
        try:
            with pytest.raises(ValueError, match="Warn_ElementWithInvalidNode"):
                real_pymesh(str(bad_element_file))
        finally:
            release.set()
            reader.join()


@pytest.mark.parametrize("name", ["C:\\models\\river.2dm", "with:colon:s.2dm", 'quote"d.2dm', "dir with space/m.2dm"])
def test_any_file_name_is_a_file_name(tmp_path, name, bad_element_file):
    path = tmp_path / name
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(bad_element_file.read_bytes())
    with pytest.warns(kivo.KivoWarning):
        for form in (str(path), path, os.fsencode(path)):
            assert kivo.read(form).face_count == 2


def test_file_names_that_are_not_utf8(tmp_path, estuary):
    folder = os.fsencode(tmp_path) + b"/\xff\xfe"
    os.mkdir(folder)
    name = folder + b"/m\xe9sh.ply"
    report = kivo.write(estuary, name)
    assert os.path.isfile(name) and report.datasets == ()
    assert os.listdir(folder) == [b"m\xe9sh.ply"]
    assert kivo.read(name) == estuary
    assert kivo.read(os.fsdecode(name)).group_count == 4


def test_datasets_are_attached(tmp_path, realdata):
    mesh = kivo.read(
        realdata / "2dm" / "small_model_001.2dm",
        datasets=[realdata / "dat" / "small_model_001_d.dat", realdata / "dat" / "small_model_001_V.dat"],
    )
    added = mesh.groups[-4:]  # each file's run, then its maximums
    assert [group.name.split()[0] for group in added] == ["Dep", "Dep", "Vel", "Vel"]
    assert [group.name.endswith("/Maximums") for group in added] == [False, True, False, True]
    assert [group.has_scalar for group in added] == [True, True, False, False]


@pytest.mark.parametrize("as_text", [str, os.fsencode, lambda path: path])
def test_one_dataset_file_given_alone(realdata, as_text):
    # One path, not a list of its characters.
    mesh, dat = realdata / "2dm" / "small_model_001.2dm", realdata / "dat" / "small_model_001_d.dat"
    assert kivo.read(mesh, datasets=as_text(dat)).group_count == kivo.read(mesh, datasets=[dat]).group_count


def test_dataset_files_that_do_not_fit(tmp_path, estuary):
    junk = tmp_path / "junk.dat"
    junk.write_bytes(GARBAGE)
    with pytest.raises(kivo.KivoError) as caught:
        kivo.read(kivo.examples.path("estuary.ply"), datasets=[junk])
    assert caught.value.status is kivo.Err_UnknownFormat and "junk.dat" in caught.value.message
    with pytest.raises(kivo.KivoError) as caught:
        kivo.read(kivo.examples.path("estuary.ply"), datasets=[tmp_path / "none.dat"])
    assert caught.value.status is kivo.Err_FileNotFound


@pytest.mark.parametrize(
    "options, status",
    [
        ({"driver": "NOPE"}, kivo.Err_MissingDriver),
        ({"driver": "DAT"}, kivo.Err_MissingDriverCapability),
        ({"mesh": "other"}, kivo.Err_IncompatibleMesh),
    ],
)
def test_driver_and_mesh_choices_are_checked(options, status):
    with pytest.raises(kivo.KivoError) as caught:
        kivo.read(kivo.examples.path("estuary.ply"), **options)
    assert caught.value.status is status


def test_a_named_driver_reads_what_its_content_says(tmp_path, bad_element_file):
    with pytest.warns(kivo.KivoWarning):
        assert kivo.read(bad_element_file, driver="2dm").driver_name == "2DM"
    with pytest.raises(kivo.KivoError):
        kivo.read(bad_element_file, driver="PLY")


def test_a_reference_time_that_is_not_utf8_is_shown_with_replacement_characters(tmp_path, capsys):
    mesh = kivo.from_arrays([[0, 0], [1, 0], [1, 1]], [[0, 1, 2]])
    group = mesh.add_group("depth", file=str(tmp_path / "a.ply"))
    group.add_data(kivo.value_array([0.0, 1.0, 2.0]), 0.0)
    group.reference_time = "2026-01-01T00:00:00"
    kivo.write(mesh, tmp_path / "a.ply")
    path = tmp_path / "b.ply"
    path.write_bytes((tmp_path / "a.ply").read_bytes().replace(b"T00:00:00", b"T00:00:%FF"))  # a byte 0xff
    loaded = kivo.read(path)
    with pytest.raises(UnicodeDecodeError):
        loaded.group("depth").reference_time  # noqa: B018 - the module's own getter stays strict
    assert kivo.write(loaded, tmp_path / "c.ply").dropped == ()
    assert (tmp_path / "c.ply").read_bytes().count(b"T00:00:%FF") == 1  # the file keeps its bytes
    assert main(["info", str(path)]) == 0
    assert "from 2026-01-01T00:00:\ufffd" in capsys.readouterr().out
