"""The command line: kivo info [FILE]."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kivo
from kivo.__main__ import EXAMPLE, main
from support.child_process import run_kivo


def test_info_on_the_bundled_example(capsys):
    assert main(["info"]) == 0
    out = capsys.readouterr().out
    assert f"File: {EXAMPLE}" in out
    for line in (
        "Driver: PLY",
        "Vertices: 504",
        "Faces: 754 (largest has 4 vertices)",
        "Edges: 35",
        "Projection: EPSG:32630",
        "Dataset groups: 4",
        "water depth: scalar on vertices, 7 time steps",
        "velocity: vector on vertices, 7 time steps",
        "Manning n: scalar on faces, 1 time step, range 0.022 .. 0.035",
    ):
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
    result = run_kivo("info", text=True, cwd="/")
    assert result.returncode == 0, result.stderr
    assert "Dataset groups: 4" in result.stdout


def test_info_of_several_files_as_json(tmp_path, realdata, capsys):
    junk = tmp_path / "junk.slf"
    junk.write_bytes(b"\0" * 100)
    status = main(["info", "--json", str(EXAMPLE), str(junk), str(realdata / "2dm" / "small_model_001.2dm")])
    assert status == 1
    captured = capsys.readouterr()
    summaries = json.loads(captured.out)
    assert [s["driver"] for s in summaries] == ["PLY", "2DM"]
    depth = summaries[0]["groups"][1]
    assert depth["name"] == "water depth" and depth["units"] == "m" and depth["time_range_hours"] == [0, 6]
    assert depth["reference_time"] == "2026-03-14T06:00:00"
    assert summaries[0]["extent"]["z"] == [-5.54, 3.13]
    assert "cannot read" in captured.err and "Err_UnknownFormat" in captured.err and "readable: " in captured.err


def test_info_with_datasets_and_dat_files_alone(realdata, capsys):
    mesh, dat = realdata / "2dm" / "small_model_001.2dm", realdata / "dat" / "small_model_001_d.dat"
    assert main(["info", str(mesh), "--datasets", str(dat)]) == 0
    out = capsys.readouterr().out
    assert "Dep      small_model_001: scalar on vertices, 13 time steps, hours 0 .. 1" in out
    assert "Dep      small_model_001/Maximums: scalar on vertices, 1 time step" in out
    assert main(["info", str(dat)]) == 1
    assert "hold datasets" in capsys.readouterr().err


def test_formats_and_version(capsys):
    assert main(["formats"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["Driver", "Format", "Suffixes", "Read", "Write", "Datasets", "on"]
    assert len(lines) == kivo.driver_count() + 1
    with pytest.raises(SystemExit):
        main(["--version"])
    assert capsys.readouterr().out.strip() == f"kivo {kivo.__version__}"


def test_convert_writes_and_warns(tmp_path):
    result = run_kivo("convert", str(EXAMPLE), str(tmp_path / "est.2dm"), text=True, cwd="/")
    assert result.returncode == 0, result.stderr
    assert "wrote" in result.stdout and "est_water_depth.dat" in result.stdout
    assert "warning: " in result.stderr and "projection" in result.stderr
    assert "Traceback" not in result.stderr and "\r" not in result.stderr  # no bar off a terminal
    result = run_kivo("convert", str(EXAMPLE), str(tmp_path / "est.xyz"), text=True, cwd="/")
    assert result.returncode == 1 and "Err_UnknownFormat" in result.stderr and "Traceback" not in result.stderr


def test_convert_picks_one_mesh_of_several(tmp_path, realdata):
    source = realdata / "ugrid" / "ResultFile.nc"
    result = run_kivo("convert", str(source), str(tmp_path / "rf.ply"), "--mesh", "mesh1d", text=True, cwd="/")
    assert result.returncode == 0, result.stderr
    assert "mesh2d" in result.stderr  # the mesh left out is named
    assert kivo.read(tmp_path / "rf.ply").vertex_count == kivo.read(source, mesh="mesh1d").vertex_count


def test_a_closed_pipe_and_foreign_file_names_give_no_traceback(tmp_path):
    name = os.fsencode(tmp_path) + b"/r\xe9sultat.ply"
    with open(name, "wb") as file:
        file.write(EXAMPLE.read_bytes())
    # More lines than a pipe holds, so that the writer meets the closed end.
    reader = subprocess.Popen(
        [sys.executable, "-m", "kivo", "info", *[name] * 300], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/"
    )
    reader.stdout.readline()
    reader.stdout.close()
    assert reader.wait(30) in (0, 1)
    assert b"Traceback" not in reader.stderr.read()
    result = run_kivo("info", name, cwd="/")
    assert result.returncode == 0 and b"Traceback" not in result.stderr
    assert "r\ufffdsultat.ply" in result.stdout.decode()
