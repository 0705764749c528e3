"""The package's entry points on damaged files: a seeded loop of byte flips,
cuts and repeated stretches of real files of every format, each read with
kivo.read (geometry, every group's first and last step) and converted, in a
child process. Every outcome is a result, a KivoError or a warning; none is a
crash or another exception."""

import json
import random
import subprocess
import sys
import textwrap

import pytest

from support.child_process import child_environment

# One real file of each format, small enough to damage many times.
SOURCES = [
    "ply/icosahedron_ascii.ply",
    "ply/fuze.ply",
    "2dm/angle_bt.3dm",
    "selafin/r2d_tidal_flats.slf",
    "msh/t1-txt.msh4",
    "msh/t1-bin.msh4",
    # Classic NetCDF: damaged NetCDF-4 files can still crash HDF5 1.10.8 inside
    # libnetcdf's open (see the README), which no check before the open catches.
    "ugrid/OneMesh2D.nc",
    "generated/ugrid/ugrid_1based_transposed_64bit.nc",
    "vtk/globe.vtk",
    "vtk/02_raw_compressed.vtu",
]
MUTANTS_PER_FILE = 100

CHILD = textwrap.dedent(
    """
    import json, sys, warnings
    import kivo
    warnings.simplefilter("ignore")
    outcomes = []
    for path, target in json.loads(sys.argv[1]):
        try:
            mesh = kivo.read(path)
            kivo.points(mesh), kivo.cells(mesh)
            for group in mesh.groups:
                for step in {0, group.dataset_count - 1}:
                    if group.dataset_count and group.location != kivo.DataOnVolumes:
                        kivo.values(group, step)
            kivo.convert(path, target)
            outcomes.append("read")
        except kivo.KivoError:
            outcomes.append("refused")
        except Exception as error:  # anything else is a fault of ours
            outcomes.append(f"{type(error).__name__}: {error}")
    print(json.dumps(outcomes))
    """
)


def mutate(data: bytes, chooser: random.Random) -> bytes:
    kind = chooser.randrange(4)
    if kind == 0:  # a few bytes changed
        out = bytearray(data)
        for _ in range(chooser.randint(1, 4)):
            out[chooser.randrange(len(out))] = chooser.randrange(256)
        return bytes(out)
    if kind == 1:  # cut anywhere
        return data[: chooser.randrange(len(data))]
    if kind == 2:  # a stretch repeated
        start = chooser.randrange(len(data))
        return data[: start + 64] + data[start : start + 64] + data[start + 64 :]
    out = bytearray(data)  # a count-sized run of 0xff
    start = chooser.randrange(max(1, len(out) - 8))
    out[start : start + 8] = b"\xff" * 8
    return bytes(out)


@pytest.mark.parametrize("source", SOURCES)
def test_damaged_files_give_results_or_errors(realdata, tmp_path, source):
    original = (realdata / source).read_bytes()
    chooser = random.Random(f"kivo {source}")  # the same mutants on every run
    jobs = []
    for k in range(MUTANTS_PER_FILE):
        path = tmp_path / f"mutant{k}{(realdata / source).suffix}"
        path.write_bytes(mutate(original, chooser))
        jobs.append((str(path), str(tmp_path / f"converted{k}.ply")))
    run = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(jobs)],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=300,
    )
    assert run.returncode == 0, run.stderr[-2000:]
    outcomes = json.loads(run.stdout)
    faults = [(jobs[k][0], outcome) for k, outcome in enumerate(outcomes) if outcome not in ("read", "refused")]
    assert faults == []
