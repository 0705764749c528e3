"""The stubs describe the modules as they are, and the package layer passes mypy --strict."""

import os
import subprocess
import sys
from pathlib import Path

SOURCES = Path(__file__).resolve().parents[2] / "src"
ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"


def _mypy(*args, cwd):
    environment = {**os.environ, "MYPYPATH": str(SOURCES)}
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, env=environment)


def test_stubtest_finds_the_stubs_and_the_modules_agree(tmp_path):
    # Run outside the source tree, so that the installed modules are checked.
    result = _mypy(
        "mypy.stubtest", "kivo", "--allowlist", str(ALLOWLIST), "--mypy-config-file", os.devnull, cwd=tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_layer_passes_strict_mypy(tmp_path):
    result = _mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(SOURCES / "kivo"), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_help_shows_something_for_every_public_name():
    import inspect

    import kivo

    undocumented = []
    for name in kivo.__all__:
        value = getattr(kivo, name)
        if isinstance(value, int):  # enumeration members
            continue
        # The module functions and Driver keep the texts the module fixes for them (none).
        if value in (kivo.Driver, kivo.driver_count, kivo.drivers, kivo.last_status, kivo.version_string):
            continue
        if not inspect.getdoc(value):
            undocumented.append(name)
        if isinstance(value, type) and value not in (kivo.KIVO_Status, kivo.KIVO_DataLocation):
            for member, attribute in vars(value).items():
                if not member.startswith("_") and not inspect.getdoc(attribute):
                    undocumented.append(f"{name}.{member}")
    assert undocumented == []
    assert str(inspect.signature(kivo.DatasetGroup.add_data)) == "(self, /, data, time=0.0)"
