"""The module from several Python threads: the process-wide status stays coherent.

The library keeps one status for the whole process. An operation reads it once,
right after its library calls, and names that reading; and while it works it
runs no Python code, in which the interpreter could hand the lock to another
thread that would reset or change the status.
"""

import sys
import threading

import numpy as np
import pytest

import kivo.libkivopython as lib
from support.group_helpers import build_mesh, scalars
from support.mesh_arrays import SQUARE_FACES, SQUARE_POINTS, write_ascii_ply


@pytest.fixture
def ply_file(tmp_path):
    return write_ascii_ply(tmp_path / "square.ply", SQUARE_POINTS, SQUARE_FACES)


@pytest.fixture
def vertex_group(tmp_path):
    mesh = build_mesh()
    group = mesh.add_group("depth", file=str(tmp_path / "depth.ply"))
    group.add_data(scalars([1.0, 2.0, 3.0, 4.0, 5.0]), 0.5)
    return mesh, group


def status_then_reset(monkeypatch):
    """KIVO_Status rebound so that naming a status resets it, as another thread would."""
    enumeration = lib.KIVO_Status

    def call(value):
        member = enumeration(value)
        lib.PyMesh()  # resets the process-wide status
        return member

    monkeypatch.setattr(lib, "KIVO_Status", call)


@pytest.mark.parametrize(
    "operation, message",
    [
        (lambda tmp_path, group: lib.PyMesh(str(tmp_path / "missing.ply")), "Err_FileNotFound"),
        (
            lambda tmp_path, group: group.mesh.add_group("g", file="x.ply", driver="no such driver"),
            "Group creation error : Err_MissingDriver",
        ),
        (lambda tmp_path, group: group.data(7), "Err_IncompatibleDataset"),
    ],
)
def test_the_status_read_is_the_one_named(monkeypatch, tmp_path, vertex_group, operation, message):
    status_then_reset(monkeypatch)
    with pytest.raises(ValueError) as caught:
        operation(tmp_path, vertex_group[1])
    assert caught.value.args == (message,)


def python_calls_during(function, *arguments):
    """The Python functions that run while `function(*arguments)` runs."""
    calls = []

    def profile(frame, event, argument):
        if event == "call":
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        function(*arguments)
    except ValueError:
        pass
    finally:
        sys.setprofile(None)
    return calls


def test_operations_run_no_python_code(tmp_path, ply_file, vertex_group):
    mesh, group = vertex_group
    values = scalars([5.0, 4.0, 3.0, 2.0, 1.0])
    operations = [
        (lib.PyMesh, str(ply_file)),
        (lib.PyMesh, str(tmp_path / "missing.ply")),
        (mesh.save, str(tmp_path / "out.ply")),
        (mesh.save, 'NOPE:"out.ply"'),
        (group.data, 0),
        (group.data, 9),
        (group.add_data, values, 1.5),
        (group.save,),
        (mesh.add_group, "other"),
        (lib.last_status,),
    ]
    for function, *arguments in operations:
        assert python_calls_during(function, *arguments) == [], function


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_loads_reads_and_saves_on_several_threads(tmp_path, ply_file, fast_switching):
    rounds = 150
    failures = []
    expected_vertices = lib.PyMesh(str(ply_file)).vertices.copy()

    def guarded(work):
        def run():
            try:
                work()
            except BaseException as error:  # reported by the main thread
                failures.append(error)

        return run

    def load_and_read():
        for _ in range(rounds):
            mesh = lib.PyMesh(str(ply_file))
            assert np.array_equal(mesh.vertices, expected_vertices)
            assert mesh.face_count == len(SQUARE_FACES)

    def load_missing():
        for _ in range(rounds):
            with pytest.raises(ValueError) as caught:
                lib.PyMesh(str(tmp_path / "missing.ply"))
            assert caught.value.args == ("Err_FileNotFound",)

    # Not here: the edges setter and DatasetGroup.save, which do not clear the
    # status first and so report a failure that another thread left.
    def build_and_save(index):
        def work():
            for step in range(rounds // 3):
                mesh = build_mesh(edges=())
                group = mesh.add_group("depth", file=str(tmp_path / f"depth{index}.ply"))
                group.add_data(scalars([step, 1.0, 2.0, 3.0, 4.0]), float(step))
                assert group.data(0)["U"][0] == step
                target = tmp_path / f"saved{index}.ply"
                mesh.save(str(target))
                again = lib.PyMesh(str(target))
                assert again.vertex_count == 5 and np.array_equal(again.faces, mesh.faces)

        return work

    def drivers_and_statuses():
        for _ in range(rounds):
            with pytest.raises(ValueError) as caught:
                lib.PyMesh("PLY").save('NOPE:"nowhere.ply"')
            assert caught.value.args == ("Err_MissingDriver",)

    threads = [
        threading.Thread(target=guarded(work))
        for work in (load_and_read, load_missing, build_and_save(0), build_and_save(1), drivers_and_statuses)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
