"""Files the fuzz targets found faults with (tests/fuzz_findings/FORMAT/),
checked the way the targets check every input: a file either fails to load
with a status that says why, or loads, and what is saved of it loads again
the same in every bit (saving may warn about what the format cannot keep).
fuzz/run.sh seeds its targets with these files too."""

from pathlib import Path

import pytest

from support.kivo_ctypes import STATUS_NAMES
from support.ply_cases import snapshot

FINDINGS = Path(__file__).resolve().parent.parent / "fuzz_findings"
DRIVERS = {"ply": b"PLY", "2dm": b"2DM", "ugrid": b"Ugrid", "gmsh": b"GMSH", "vtk": b"VTK"}
# Findings whose fix has not landed yet; remove the entry with the fix.
OPEN = {}


def findings():
    for path in sorted(FINDINGS.glob("*/*")):
        name = f"{path.parent.name}/{path.name}"
        marks = [pytest.mark.xfail(strict=True, reason=OPEN[name])] if name in OPEN else []
        yield pytest.param(path, id=name, marks=marks)


def comparable(lib, mesh, driver):
    seen = snapshot(lib, mesh)
    if driver == b"2DM":
        del seen["metadata"]  # a mesh name holding both quote kinds is written with one of them changed
    return seen


@pytest.mark.parametrize("path", list(findings()))
def test_finding_fails_cleanly_or_round_trips(lib, load, tmp_path, path):
    driver = DRIVERS[path.parent.name]
    if not lib.KIVO_driverFromName(driver):
        lib.KIVO_ResetStatus()
        pytest.skip(f"the library was built without the {driver.decode()} driver")
    mesh = load(f'{driver.decode()}:"{path}"'.encode())
    if not mesh:
        assert lib.KIVO_LastStatus() != 0 and lib.KIVO_LastMessage()
        return
    before = comparable(lib, mesh, driver)
    saved = tmp_path / f"saved{path.suffix}"
    lib.KIVO_ResetStatus()
    lib.KIVO_SaveMesh(mesh, str(saved).encode(), driver)
    # Saving may warn (about what the format cannot keep), never fail.
    assert lib.KIVO_LastStatus() == 0 or STATUS_NAMES[lib.KIVO_LastStatus()].startswith("Warn_"), lib.KIVO_LastMessage()
    again = load(saved)
    assert again, lib.KIVO_LastMessage()
    assert comparable(lib, again, driver) == before
