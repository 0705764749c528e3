"""Module start-up, module functions, enumerations and the pickling refusal."""

import copy
import gc
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import kivo
import kivo.libkivopython as lib


def test_reimport_yields_the_same_module():
    del sys.modules["kivo.libkivopython"]
    try:
        import kivo.libkivopython as again
    finally:
        sys.modules["kivo.libkivopython"] = lib
    assert again is lib


def test_namespace_order():
    names = list(vars(lib))
    start = names.index("__builtins__")
    expected = [
        "__builtins__",
        "Driver",
        "Datasource",
        "PyMesh",
        "DatasetGroup",
        "npy",
        "typing",
        "Union",
        "Path",
        "version_string",
        "last_status",
        "driver_count",
        "drivers",
        "__test__",
        "KIVO_DataLocation",
        *(m.name for m in lib.KIVO_DataLocation),
        "KIVO_Status",
        *(m.name for m in lib.KIVO_Status),
    ]
    assert names[start:] == expected
    assert lib.__test__ == {}
    assert lib.npy is __import__("numpy")
    assert lib.Path is __import__("pathlib").Path


def test_module_functions():
    assert isinstance(lib.version_string(), str) and lib.version_string().count(".") == 2
    assert lib.driver_count() == len(lib.drivers()) > 0
    for function in (lib.version_string, lib.last_status, lib.driver_count, lib.drivers):
        assert function.__module__ == "kivo.libkivopython"
        assert function.__doc__ is None
        with pytest.raises(TypeError):
            function(1)


def test_type_names_and_flags():
    for name in ("Driver", "Datasource", "PyMesh", "DatasetGroup"):
        cls = getattr(lib, name)
        assert cls.__module__ == "kivo.libkivopython" and cls.__name__ == name
        type(name + "Subclass", (cls,), {})  # subclassable
    with pytest.raises(TypeError):
        hash(lib.PyMesh())
    with pytest.raises(TypeError):
        hash(lib.Datasource("a.ply"))
    with pytest.raises(AttributeError):
        lib.PyMesh().anything = 1
    with pytest.raises(AttributeError):
        lib.Driver(0).anything = 1
    # only dataset groups take part in cyclic garbage collection
    assert gc.is_tracked(lib.DatasetGroup())
    assert not any(gc.is_tracked(o) for o in (lib.Driver(0), lib.PyMesh(), lib.Datasource("a.ply")))


def test_enumerations():
    assert [(m.name, m.value) for m in lib.KIVO_DataLocation] == [
        ("DataInvalidLocation", 0),
        ("DataOnVertices", 1),
        ("DataOnFaces", 2),
        ("DataOnVolumes", 3),
        ("DataOnEdges", 4),
    ]
    assert len(lib.KIVO_Status) == 17
    assert lib.KIVO_Status.Warn_MultipleMeshesInFile == 16
    assert lib.KIVO_Status(0) is lib.KIVO_Status.No_Err is lib.No_Err
    assert lib.DataOnFaces is lib.KIVO_DataLocation.DataOnFaces
    assert kivo.Err_FileNotFound is lib.Err_FileNotFound and kivo.PyMesh is lib.PyMesh


def test_last_status_is_late_bound(monkeypatch):
    lib.Driver("no such driver")  # the library records Err_MissingDriver
    assert lib.last_status() is lib.Err_MissingDriver
    monkeypatch.setattr(lib, "KIVO_Status", lambda value: ("rebound", value))
    assert lib.last_status() == ("rebound", 8)
    monkeypatch.delattr(lib, "KIVO_Status")
    with pytest.raises(NameError, match="name 'KIVO_Status' is not defined"):
        lib.last_status()


CINIT = "no default __reduce__ due to non-trivial __cinit__"
GROUP = "self.thisdata,self.thisptr cannot be converted to a Python object for pickling"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: lib.Driver(0), CINIT),
        (lambda: lib.Datasource("a.ply"), CINIT),
        (lambda: lib.PyMesh(), CINIT),
        (lambda: lib.DatasetGroup(), GROUP),
    ],
)
def test_pickling_and_copying_refused(make, message):
    instance = make()
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__setstate__(None)):
        with pytest.raises(TypeError) as caught:
            attempt(instance)
        assert str(caught.value) == message
    assert "__reduce__" in vars(type(instance)) and "__setstate__" in vars(type(instance))
    with pytest.raises(TypeError, match="exactly one argument"):
        instance.__setstate__()


def run_isolated(code, tmp_path):
    """Runs code in a fresh interpreter that imports kivo from where this one did."""
    package_root = str(Path(kivo.__file__).resolve().parent.parent)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": package_root},
    )


def test_import_without_numpy_c_interface_fails_and_can_be_retried(tmp_path):
    result = run_isolated(
        """
        import sys, numpy
        saved = {name: sys.modules[name] for name in ("numpy._core._multiarray_umath",)}
        sys.modules["numpy._core._multiarray_umath"] = None
        sys.modules["numpy.core._multiarray_umath"] = None
        try:
            import kivo.libkivopython
        except ImportError as error:
            assert str(error) == "numpy.core.multiarray failed to import", error
            assert isinstance(error.__context__, ImportError), repr(error.__context__)
        else:
            raise SystemExit("imported without numpy's C interface")
        sys.modules.update(saved)
        del sys.modules["numpy.core._multiarray_umath"]
        import kivo.libkivopython as lib
        assert lib.PyMesh().vertex_count == 0
        print("ok")
    """,
        tmp_path,
    )
    assert result.stdout.strip() == "ok", result.stderr
