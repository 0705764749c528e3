"""Driver: construction by name or index, properties, capabilities, drivers()."""

import pytest

import kivo.libkivopython as lib


def test_drivers_match_construction_by_index_and_by_name():
    drivers = lib.drivers()
    assert len(drivers) == lib.driver_count()
    for index, driver in enumerate(drivers):
        assert type(driver) is lib.Driver
        assert driver.name == lib.Driver(index).name
        assert lib.Driver(driver.name).name == driver.name
    assert drivers[0] is not lib.drivers()[0]


def test_properties_answer_from_the_library():
    ply = lib.Driver("PLY")
    assert (ply.name, ply.long_name, ply.filters, ply.write_datasets_suffix) == (
        "PLY",
        "Stanford PLY polygon file",
        "*.ply",
        "ply",
    )
    assert ply.mesh_load_capability is True and ply.save_mesh_capability is True
    assert lib.Driver.name.__doc__ == "Driver Short Name"
    assert lib.Driver.long_name.__doc__ == "Driver Long Name"
    with pytest.raises(AttributeError):
        ply.name = "x"


@pytest.mark.parametrize("argument, index", [(True, 1), (1.9, 1), (0, 0), (lib.DataOnVertices, 1)])
def test_non_text_arguments_are_indices(argument, index):
    assert lib.Driver(argument).name == lib.Driver(index).name


def test_construction_arguments():
    assert lib.Driver(0, 5).name == lib.Driver(0).name
    with pytest.raises(IndexError, match="tuple index out of range"):
        lib.Driver()
    with pytest.raises(TypeError, match=r"^__cinit__\(\) got an unexpected keyword argument 'x'$"):
        lib.Driver(x=0)
    with pytest.raises(TypeError, match=r"^an integer is required$"):
        lib.Driver(b"PLY")
    with pytest.raises(OverflowError):
        lib.Driver(2**31)
    with pytest.raises(UnicodeEncodeError):
        lib.Driver("\udc80")
    with pytest.raises(TypeError, match=r"^an integer is required$"):  # only an exact str is a name
        lib.Driver(type("Name", (str,), {})("PLY"))


@pytest.mark.parametrize("unknown", ["NOPE", 99, -1])
def test_unknown_driver_answers_empty_texts_and_false(unknown):
    driver = lib.Driver(unknown)
    assert (driver.name, driver.long_name, driver.filters, driver.write_datasets_suffix) == ("", "", "", "")
    assert driver.mesh_load_capability is False and driver.save_mesh_capability is False
    assert driver.write_dataset_capability(1) is False


def test_write_dataset_capability():
    ply, dat = lib.Driver("PLY"), lib.Driver("DAT")
    assert ply.write_dataset_capability(lib.DataOnFaces) is ply.write_dataset_capability(2) is True
    assert dat.write_dataset_capability(lib.DataOnVolumes) is False
    with pytest.raises(TypeError, match=r"^an integer is required$"):
        ply.write_dataset_capability("DataOnFaces")
    for arguments in ((), (1, 2)):
        with pytest.raises(TypeError, match="exactly one argument"):
            ply.write_dataset_capability(*arguments)


def test_drivers_is_late_bound(monkeypatch):
    monkeypatch.setattr(lib, "driver_count", lambda: 2)
    assert [d.name for d in lib.drivers()] == [lib.Driver(0).name, lib.Driver(1).name]
    monkeypatch.setattr(lib, "driver_count", lambda: -3)
    assert lib.drivers() == []
