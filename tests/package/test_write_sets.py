"""A 2DM mesh and its DAT files are written as one set: a writer killed at any
point leaves the whole old set or the whole new one, never a new mesh beside
old values (which would read without an error)."""

import concurrent.futures
import functools
import hashlib
import operator
import os
import random
import subprocess
import sys
import time
import warnings

import pytest

import kivo
from support.child_process import child_environment

GROUPS = ("depth", "speed", "level")

# Builds set `which` (0 or 1): the same topology, other coordinates and values.
MAKE_SET = r"""
import numpy as np
import kivo

def make_set(which, folder):
    side = 60
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    points = np.column_stack([x.ravel(), y.ravel() + 1000.0 * which])
    cell = (np.arange(side - 1)[:, None] * side + np.arange(side - 1)[None, :]).ravel()
    lower = np.column_stack([cell, cell + 1, cell + side + 1])
    faces = np.vstack([lower, np.column_stack([cell, cell + side + 1, cell + side])])
    mesh = kivo.from_arrays(points, faces)
    for number, name in enumerate(("depth", "speed", "level")):
        group = mesh.add_group(name, file=str(folder / "source.ply"))
        for step in range(8):
            group.add_data(kivo.value_array(np.full(len(points), 100.0 * which + 10 * number + step)), float(step))
    return mesh
"""

WRITER = (
    MAKE_SET
    + r"""
import sys, warnings
from pathlib import Path
folder = Path(sys.argv[1])
sets = [make_set(1, folder), make_set(0, folder)]  # set 0 is in place: the first write changes it
print("ready", flush=True)
warnings.simplefilter("ignore")
while True:
    for mesh in sets:
        kivo.write(mesh, folder / "set.2dm")
"""
)


def signature(path):
    """The vertices and every group's values of the set as read back."""
    datasets = [path.with_name(f"set_{name}.dat") for name in GROUPS]
    with kivo.read(path, datasets=datasets) as mesh:
        groups = tuple((g.name, b"".join(g.data(i).tobytes() for i in range(g.dataset_count))) for g in mesh.groups)
        return mesh.vertices.tobytes(), groups


@pytest.fixture
def make_set():
    scope = {}
    exec(MAKE_SET, scope)
    return scope["make_set"]


def kill_writers(folder, make_set, kills, seed):
    """Kills `kills` writers of the two sets into `folder` at random points;
    the set read back after each, as an index into [set 1, set 0]."""
    path = folder / "set.2dm"
    expected = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        start = time.perf_counter()
        for which in (1, 0):  # set 0 stays in place as the old set
            kivo.write(make_set(which, folder), path)
            expected.append(signature(path))
        round_trip = time.perf_counter() - start  # the times the kills are spread over
    rng = random.Random(seed)
    seen = []
    for _ in range(kills):
        writer = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(folder)], stdout=subprocess.PIPE, env=child_environment(), text=True
        )
        try:
            assert writer.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0, 2 * round_trip))
        finally:
            writer.kill()
            writer.wait()
            writer.stdout.close()
        got = signature(path)
        assert got in expected, "the set read back mixes two writes"
        seen.append(expected.index(got))
    return seen


def test_a_writer_killed_anywhere_leaves_the_old_set_or_the_new_one(tmp_path, make_set):
    folders = [tmp_path / str(number) for number in range(3)]
    for folder in folders:
        folder.mkdir()
    with concurrent.futures.ThreadPoolExecutor(len(folders)) as pool:
        seen = functools.reduce(
            operator.iadd,
            pool.map(lambda folder: kill_writers(folder, make_set, 10, folders.index(folder)), folders),
            [],
        )
    assert set(seen) == {0, 1}  # the kills fell on both sides of commits
    # A complete write afterwards leaves nothing of the killed writers behind.
    path = folders[0] / "set.2dm"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        kivo.write(make_set(1, folders[0]), path)
    assert sorted(os.listdir(folders[0])) == sorted(["set.2dm"] + [f"set_{name}.dat" for name in GROUPS])


def write_quietly(mesh, path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.DataLossWarning)
        return kivo.write(mesh, path)


@pytest.mark.parametrize(
    "refusal",
    [
        pytest.param(lambda folder: (folder / "set_speed.dat").chmod(0o444), id="a read-only DAT file"),
        pytest.param(
            lambda folder: (folder / "set_level.dat").unlink() or (folder / "set_level.dat").mkdir(), id="a folder"
        ),
    ],
)
def test_a_set_that_cannot_be_written_leaves_the_old_one_whole(tmp_path, make_set, refusal):
    path = tmp_path / "set.2dm"
    write_quietly(make_set(0, tmp_path), path)
    refusal(tmp_path)
    before = sorted(os.listdir(tmp_path)), path.read_bytes(), (tmp_path / "set_depth.dat").read_bytes()
    with pytest.raises(kivo.KivoError) as caught:
        write_quietly(make_set(1, tmp_path), path)
    assert caught.value.status is kivo.Err_FailToWriteToDisk and "set_" in caught.value.message
    assert (sorted(os.listdir(tmp_path)), path.read_bytes(), (tmp_path / "set_depth.dat").read_bytes()) == before


def test_a_set_keeps_the_links_and_permissions_of_the_files_it_replaces(tmp_path, make_set):
    (tmp_path / "meshes").mkdir()
    path, real = tmp_path / "set.2dm", tmp_path / "meshes" / "real.2dm"
    write_quietly(make_set(0, tmp_path), real)
    path.symlink_to(real)
    write_quietly(make_set(0, tmp_path), path)
    (tmp_path / "set_depth.dat").chmod(0o600)
    old = real.read_bytes()
    write_quietly(make_set(1, tmp_path), path)
    assert path.is_symlink() and path.resolve() == real and real.read_bytes() != old
    assert (tmp_path / "set_depth.dat").stat().st_mode & 0o777 == 0o600


def test_a_set_a_killed_writer_committed_goes_in_place_before_a_later_write(tmp_path, make_set):
    path = tmp_path / "set.2dm"
    write_quietly(make_set(0, tmp_path), path)
    # What a writer killed right after its commit leaves: the new set in the committed folder.
    staged = tmp_path / "staged"
    staged.mkdir()
    write_quietly(make_set(1, staged), staged / "set.2dm")
    staged.rename(tmp_path / (".kivo-set-" + hashlib.sha1(b"set.2dm").hexdigest()[:16]))
    write_quietly(kivo.from_arrays([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]]), path)
    assert kivo.read(path).vertex_count == 3
    assert sorted(os.listdir(tmp_path)) == sorted(["set.2dm"] + [f"set_{name}.dat" for name in GROUPS])
