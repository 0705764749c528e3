"""Inputs the module used to answer wrongly: a driver that does not read the
source, texts the library would cut at a NUL, texts the codec cannot encode."""

import pytest

import kivo.libkivopython as lib


def test_loading_a_source_with_a_driver_that_does_not_read_it_fails(square_file):
    with pytest.raises(ValueError, match=r"^Err_InvalidData$"):
        lib.Datasource(str(square_file)).load(lib.Driver("SELAFIN"))
    assert lib.last_status() is lib.KIVO_Status.Err_InvalidData
    mesh = lib.Datasource(str(square_file)).load(lib.Driver("PLY"))
    assert mesh.uri == f'PLY:"{square_file}"' and mesh.vertex_count == 5


@pytest.fixture(params=["mesh", "group"])
def holder(request, square_mesh, tmp_path):
    """A mesh, or a group of one, whose metadata is set."""
    if request.param == "mesh":
        return square_mesh
    return square_mesh.add_group("depth", file=str(tmp_path / "depth.ply"))


@pytest.mark.parametrize(
    "key, value, error, message",
    [
        ("k\0", "v", ValueError, r"^metadata text with an embedded NUL character: 'k\\x00'$"),
        ("k", "v\0w", ValueError, r"^metadata text with an embedded NUL character: 'v\\x00w'$"),
        ("\udcff", "v", UnicodeEncodeError, r"can't encode character '\\udcff' in position 0: surrogates not allowed"),
        ("k", "\ud800", UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_metadata_a_library_cannot_keep_whole_is_refused_and_nothing_is_set(holder, key, value, error, message):
    with pytest.raises(error, match=message):
        holder.metadata = {"first": "kept?", key: value}
    if hasattr(holder, "add_metadata"):
        with pytest.raises(error, match=message):
            holder.add_metadata(key, value)
    assert not holder.metadata


def test_group_names_and_files_with_a_nul_are_refused(square_mesh, tmp_path):
    for arguments, what in [
        ({"arg": "a\0b", "file": str(tmp_path / "g.ply")}, "group name"),
        ({"arg": "a", "file": str(tmp_path / "g\0.ply")}, "file name"),
    ]:
        with pytest.raises(ValueError, match=f"^{what} with an embedded NUL character: "):
            square_mesh.add_group(**arguments)
    assert square_mesh.group_count == 0
