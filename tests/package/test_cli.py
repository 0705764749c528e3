"""The command line: kivo info [FILE]."""
import subprocess
import sys

import numpy as np
import pytest

import kivo
from kivo.__main__ import EXAMPLE, main


def test_info_on_the_bundled_example(capsys):
    assert main(["info"]) == 0
    out = capsys.readouterr().out
    assert f"File: {EXAMPLE}" in out
    for line in ("Driver: PLY", "Vertices: 504", "Faces: 754 (largest has 4 vertices)", "Edges: 35",
                 "Projection: EPSG:32630", "Dataset groups: 4",
                 "water depth: scalar on vertices, 7 time steps", "velocity: vector on vertices, 7 time steps",
                 "Manning n: scalar on faces, 1 time step, range 0.022 .. 0.035"):
        assert line in out


def test_info_on_a_file_without_groups(tmp_path, capsys):
    mesh = kivo.PyMesh("PLY")
    vertices = np.zeros(3, dtype={"names": ["X", "Y", "Z"], "formats": ["f8"] * 3})
    vertices["X"], vertices["Y"] = [0.0, 2.5, 0.0], [0.0, 0.0, 1.0]
    mesh.vertices = vertices
    path = tmp_path / "tri.ply"
    mesh.save(str(path))
    assert main(["info", str(path)]) == 0
    out = capsys.readouterr().out
    assert "Extent: x 0 .. 2.5, y 0 .. 1" in out
    assert "Metadata: (none)" in out and "Dataset groups: (none)" in out


def test_info_on_a_broken_file_fails_cleanly(tmp_path, capsys):
    path = tmp_path / "broken.ply"
    path.write_bytes(b"ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nend_header\n1\n")
    assert main(["info", str(path)]) == 1
    assert "cannot read" in capsys.readouterr().err


def test_module_entry_point_runs():
    result = subprocess.run([sys.executable, "-m", "kivo", "info"], capture_output=True, text=True, cwd="/")
    assert result.returncode == 0, result.stderr
    assert "Dataset groups: 4" in result.stdout
