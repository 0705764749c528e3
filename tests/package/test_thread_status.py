"""Each thread's reads answer with their own status, message and warnings."""

import re
import sys
import threading
import time
import warnings
from pathlib import Path

import pytest

import kivo
import kivo.libkivopython as lib


@pytest.fixture
def files(tmp_path, bad_element_file):
    good = kivo.examples.path("estuary.ply")
    cut = tmp_path / "cut.ply"
    data = good.read_bytes()
    cut.write_bytes(data[: len(data) // 2])
    return good, cut, bad_element_file


@pytest.fixture
def tiny_switch_interval():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def test_threads_reading_good_cut_and_warning_files_each_get_their_own_outcome(files, tiny_switch_interval):
    good, cut, warned = files
    faces = kivo.read(good).face_count

    def good_read(strict):
        mesh = kivo.read(good, strict=strict)
        return "ok" if mesh.face_count == faces else f"{mesh.face_count} faces"

    def refused(path, strict, status, message):
        def attempt():
            try:
                mesh = kivo.read(path, strict=strict)
            except kivo.KivoError as error:
                if error.status is status and message in error.message:
                    return "ok"
                return repr(error)
            except kivo.KivoWarning as warning:  # the filter below makes warnings raise
                if warning.status is status and message in warning.message and not strict:
                    return "ok"
                return repr(warning)
            return f"success with {mesh.face_count} faces"

        return attempt

    readers = {
        "good": lambda: good_read(False),
        "good strict": lambda: good_read(True),
        "cut": refused(cut, False, kivo.Err_InvalidData, "more than the file can hold"),
        "warned": refused(warned, False, kivo.Warn_ElementWithInvalidNode, "node"),
        "warned strict": refused(warned, True, kivo.Warn_ElementWithInvalidNode, "node"),
    }
    wrong: dict[str, list[str]] = {name: [] for name in readers}
    counts = dict.fromkeys(readers, 0)
    start = threading.Barrier(len(readers))
    deadline = time.monotonic() + 2.5

    def run(name):
        start.wait()
        while time.monotonic() < deadline:
            try:
                outcome = readers[name]()
            except Exception as error:
                outcome = repr(error)
            counts[name] += 1
            if outcome != "ok":
                wrong[name].append(outcome)

    with warnings.catch_warnings():
        # Set once for every thread: a thread's KivoWarning raises in that thread.
        warnings.simplefilter("error", kivo.KivoWarning)
        threads = [threading.Thread(target=run, args=(name,)) for name in readers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert {name: (len(outcomes), outcomes[:2]) for name, outcomes in wrong.items() if outcomes} == {}
    assert all(count > 50 for count in counts.values()), counts


def test_the_status_of_a_thread_is_its_own():
    seen = []

    def other():
        seen.append(lib.last_status())
        with pytest.raises(ValueError, match=r"^Err_FileNotFound$"):
            lib.PyMesh("/no/such/file.ply")
        seen.append(lib.last_status())

    with pytest.raises(ValueError, match=r"^Err_UnknownFormat$"):
        lib.PyMesh(__file__)
    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert seen == [kivo.No_Err, kivo.Err_FileNotFound]
    assert lib.last_status() is kivo.Err_UnknownFormat


def test_reading_with_warnings_leaves_the_module_namespace_alone(bad_element_file, monkeypatch):
    original = lib.last_status
    seen = []
    real_pymesh = lib.PyMesh

    def watching(uri):
        seen.append(lib.last_status)
        return real_pymesh(uri)

    monkeypatch.setattr("kivo._io.PyMesh", watching)
    with pytest.warns(kivo.KivoWarning):
        kivo.read(bad_element_file)
    assert seen == [original] and lib.last_status is original
    assert type(original).__name__ == "builtin_function_or_method" and original.__module__ == "kivo.libkivopython"


def test_the_package_assigns_no_attribute_of_the_extension_module():
    assignment = re.compile(r"\b(?:_lib|libkivopython)\.\w+\s*(?:[-+*/|&]?=)(?!=)|setattr\(\s*(?:_lib|libkivopython)\b")
    sources = Path(kivo.__file__).parent.glob("*.py")
    assert [line for source in sources for line in source.read_text().splitlines() if assignment.search(line)] == []
