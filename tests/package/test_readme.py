"""The README's tour runs as written, and its formats table is the drivers' own."""

import doctest
import re
import shlex
from pathlib import Path

import kivo
from kivo._drivers import markdown_table
from support.child_process import run_kivo

README = Path(__file__).resolve().parents[2] / "README.md"


def test_the_tour_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    failures, tried = doctest.testfile(
        str(README), module_relative=False, optionflags=doctest.ELLIPSIS, verbose=False, report=True
    )
    assert tried > 20 and failures == 0
    # The command-line block, in the folder the tour left behind.
    block = re.search(r"```console\n(.*?)```", README.read_text(), re.S).group(1)
    for line in block.splitlines():
        command = shlex.split(line.removeprefix("$ "))
        assert command[0] == "kivo"
        result = run_kivo(*command[1:], text=True)
        assert result.returncode == 0, (line, result.stderr)


def test_the_formats_table_is_generated_from_the_drivers():
    text = README.read_text()
    table = re.search(r"<!-- formats:[^\n]*-->\n(.*?)\n<!-- end of formats -->", text, re.S).group(1)
    for optional in ("| Ugrid |", "| VTK |"):  # builds without libnetcdf, or zlib and pugixml
        if optional not in markdown_table():
            table = "\n".join(line for line in table.splitlines() if not line.startswith(optional))
    assert table == markdown_table(), "regenerate the README's table with: kivo formats --markdown"
    assert table.count("\n| ") == kivo.driver_count()
