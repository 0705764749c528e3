"""Each C++ folder ("room") includes only the rooms below it: the library names
no Python, its core names no driver, a driver names no other driver, the glue
names no native class and no module type. A quoted include is looked up as the compiler does (the
including file's folder, then the target's include path); a relative path
that climbs into another room counts as an include of that room."""

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
# Every folder of kivo_library/drivers is a driver, a room of its own.
DRIVER_ROOMS = sorted(
    path.relative_to(REPO).as_posix() for path in (REPO / "kivo_library/drivers").iterdir() if path.is_dir()
)

# room: the rooms its quoted includes may reach (itself always); the list of CMakeLists.txt
ROOMS = {
    "kivo_library/include": set(),
    "kivo_library/core": {"kivo_library/include"},
    "kivo_library/drivers": {"kivo_library/include", "kivo_library/core"},
    **{room: {"kivo_library/include", "kivo_library/core"} for room in DRIVER_ROOMS},
    "native/python": {"kivo_library/include"},
    "native": {"kivo_library/include", "native/python"},
    "native/library_module": {"kivo_library/include", "native/python"},
    "module": {"kivo_library/include", "native/python", "native"},
    "fuzz": {"kivo_library/include"},
    "tests/native": {"kivo_library/include"},
}
# Each target's include path (CMakeLists.txt), where a bare quoted name is looked up.
INCLUDE_PATH = {
    "kivo_library/include": ["kivo_library/include"],
    "kivo_library/core": ["kivo_library/include"],
    "kivo_library/drivers": ["kivo_library/include"],
    **{room: ["kivo_library/include"] for room in DRIVER_ROOMS},
    "native/python": ["kivo_library/include", "native/python"],
    "native": ["kivo_library/include", "native/python", "native"],
    "native/library_module": ["kivo_library/include", "native/python"],
    "module": ["kivo_library/include", "native/python", "native", "module"],
    "fuzz": ["kivo_library/include"],
    "tests/native": ["kivo_library/include"],
}
# System headers only some rooms may use: the library and the fuzz targets stay
# free of Python; libnetcdf belongs to the UGRID driver and its fuzz target, zlib and pugixml to
# the VTK driver's folder.
PYTHON_ROOMS = {"native/python", "native", "native/library_module", "module"}
SYSTEM_HEADERS = {
    re.compile(r"Python\.h|numpy/.*"): lambda room, name: room in PYTHON_ROOMS,
    re.compile(r"netcdf.*\.h"): lambda room, name: (
        room == "kivo_library/drivers/ugrid" or name.startswith("fuzz_ugrid")
    ),
    re.compile(r"zlib\.h|pugixml\.hpp"): lambda room, name: room == "kivo_library/drivers/vtk",
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def sources():
    return sorted(path for room in ROOMS for path in (REPO / room).iterdir() if path.suffix in {".cpp", ".hpp", ".h"})


def room_of(path):
    folder = path.parent.relative_to(REPO).as_posix() if path.is_relative_to(REPO) else None
    return folder if folder in ROOMS else None


def resolved(source, name):
    """The file a quoted include names, found as the compiler finds it (None when nowhere)."""
    for folder in [source.parent, *(REPO / room for room in INCLUDE_PATH[room_of(source)])]:
        candidate = (folder / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def faults(source, text):
    """What is wrong with the includes of `text`, standing as the file `source`."""
    room = room_of(source)
    for quote, name in INCLUDE.findall(text):
        if quote == "<":
            for pattern, allowed in SYSTEM_HEADERS.items():
                if pattern.fullmatch(name) and not allowed(room, source.name):
                    yield f"<{name}> in {room}"
            continue
        target = resolved(source, name)
        if target is None:
            yield f'"{name}" is not on the include path of {room}'
        elif room_of(target) not in ROOMS[room] | {room}:
            yield f'"{name}" reaches {room_of(target) or target} from {room}'


@pytest.mark.parametrize("source", sources(), ids=lambda path: path.relative_to(REPO).as_posix())
def test_includes_stay_in_the_rooms_below(source):
    assert list(faults(source, source.read_text())) == []


@pytest.mark.parametrize(
    "room, name, text, fault",
    [
        (
            "kivo_library/core",
            "model.cpp",
            '#include "../drivers/ply/ply_format.hpp"',
            "reaches kivo_library/drivers/ply",
        ),
        ("kivo_library/core", "model.cpp", "#include <Python.h>", "<Python.h> in kivo_library/core"),
        ("native/python", "records.cpp", '#include "../Mesh.hpp"', "reaches native from native/python"),
        ("native", "Mesh.cpp", '#include "pymesh_type.hpp"', "not on the include path of native"),
        ("native", "Mesh.cpp", '#include "../module/pymesh_type.hpp"', "reaches module from native"),
        ("module", "enums.cpp", '#include "../kivo_library/core/model.hpp"', "reaches kivo_library/core"),
        ("kivo_library/drivers/ply", "ply.cpp", "#include <netcdf.h>", "<netcdf.h> in kivo_library/drivers/ply"),
        (
            "kivo_library/drivers/ply",
            "ply.cpp",
            '#include "../gmsh/gmsh_format.hpp"',
            "reaches kivo_library/drivers/gmsh",
        ),
        ("kivo_library/drivers", "registry.cpp", '#include "ply/ply_format.hpp"', "reaches kivo_library/drivers/ply"),
        ("kivo_library/drivers/ply", "ply.cpp", "#include <pugixml.hpp>", "<pugixml.hpp> in kivo_library/drivers/ply"),
    ],
)
def test_an_include_from_a_room_above_is_found(room, name, text, fault):
    # Read as a file of that room, so that relative includes resolve as in the tree.
    assert any(fault in found for found in faults(REPO / room / name, text))
