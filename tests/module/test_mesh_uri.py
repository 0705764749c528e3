"""Mesh URIs split as the library reads them: a quoted path keeps its colons,
quotes and non-ASCII characters, and saving goes to that file only."""

import pytest

import kivo._library as library
import kivo.libkivopython as lib
from support.group_helpers import build_mesh


@pytest.fixture
def run_folder(tmp_path):
    """A folder `run_12:00` with a file `run_12` beside it that no save may touch."""
    folder = tmp_path / "run_12:00"
    folder.mkdir()
    (tmp_path / "run_12").write_bytes(b"unrelated results\n")
    return folder


def _untouched(folder):
    return (folder.parent / "run_12").read_bytes() == b"unrelated results\n"


def test_saving_a_loaded_mesh_goes_back_to_its_file(run_folder):
    path = run_folder / "res.ply"
    build_mesh().save(str(path), lib.Driver("PLY"))
    written = path.read_bytes()
    mesh = lib.Datasource(str(path)).load()
    assert mesh.uri == f'PLY:"{path}"'
    assert mesh.add_group("depth").uri == str(path)
    mesh.save()
    assert path.read_bytes() != written  # the new group went into the file
    assert _untouched(run_folder) and sorted(p.name for p in run_folder.iterdir()) == ["res.ply"]


def test_saving_a_mesh_added_to_a_source_writes_the_source_file(run_folder):
    path = run_folder / "new.ply"
    mesh = lib.Datasource(str(path), "PLY").add_mesh()
    mesh.deep_copy(build_mesh())
    mesh.save()
    assert lib.Datasource(str(path)).load() == mesh
    assert _untouched(run_folder) and sorted(p.name for p in run_folder.iterdir()) == ["new.ply"]


def test_a_path_with_quotes_and_non_ascii_characters_round_trips(tmp_path):
    folder = tmp_path / 'qu"ote: é 日本'
    folder.mkdir()
    path = folder / 'm"sh ü.ply'
    build_mesh().save(str(path), lib.Driver("PLY"))
    written = path.read_bytes()
    mesh = lib.Datasource(str(path)).load()
    assert mesh.uri == f'PLY:"{path}"' and lib.PyMesh(mesh.uri) == mesh
    mesh.save()
    assert path.read_bytes() == written and [p.name for p in folder.iterdir()] == [path.name]


@pytest.mark.parametrize(
    "uri, parts",
    [
        ('SELAFIN:"/data/run_12:00/res.slf"', ("SELAFIN", "/data/run_12:00/res.slf", None)),
        ('PLY:"a"b.ply":mesh:one', ("PLY", 'a"b.ply', "mesh:one")),
        ('PLY:"a.ply":', ("PLY", "a.ply", "")),
        ("PLY:a.ply:m1:more", ("PLY", "a.ply", "m1")),  # a known driver without quotes: the old fields
        ('PLY:"a.ply', ("PLY", "a.ply", None)),
        ("/data/run_12:00/res.slf", ("", "/data/run_12:00/res.slf", None)),
        ("C:\\data\\a.ply", ("", "C:\\data\\a.ply", None)),
        ('NOSUCH:"a.ply"', ("NOSUCH", "a.ply", None)),
        ("NOSUCH:a.ply", ("", "NOSUCH:a.ply", None)),
        ('"/x":y', ("", '"/x":y', None)),
        ("", ("", "", None)),
        ('PLY:"\udcff\0é"', ("PLY", "\udcff\0é", None)),
    ],
)
def test_the_split_of_mesh_uris(uri, parts):
    assert library.split_mesh_uri(uri) == parts
