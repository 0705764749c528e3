"""The DAT driver through the C interface: ASCII and binary files of other
tools on their meshes, the cards, status flags, time units and reference
times, values read on demand, broken files, and exact write-read round trips."""

import ctypes
import functools
import itertools
import math
import operator
import os
import struct
import threading
from time import monotonic

import numpy as np
import pytest

from support.core_helpers import (
    add_faces,
    add_vertices,
    assert_status,
    dataset_times,
    dataset_values,
    one_thread_then_all,
    pointer,
    read_faces,
)
from support.file_changes import replace_by_rename, rewrite_in_place
from support.kivo_ctypes import ACTIVE, FACES, SCALAR, STATUS_NAMES, VECTOR, VERTICES

# Five vertices, a quad and a triangle.
MESH_2DM = """MESH2D
ND 1 0 0 10
ND 2 10 0 10.5
ND 3 10 10 11
ND 4 0 10 10.2
ND 5 20 5 12
E4Q 1 1 2 3 4 1
E3T 2 2 5 3 2
"""

# TUFLOW's pseudo-steps, each a one-step group of its own: suffix -> time.
MAXIMUMS = {"/Maximums": 99999.0}
PEAK_TIMES = {"/Times of peak": 900001.0}

# dat file: (mesh, vector, steps of the run, first time, last time, pseudo-step groups)
REAL_DATASETS = {
    "SanDiego.hot": ("SanDiego.3dm", False, 1, 0.0, 0.0, {}),
    "angle_bt.hot": ("angle_bt.3dm", False, 1, 0.0, 0.0, {}),
    **{
        f"small_model_00{n}_{kind}.dat": (
            f"small_model_00{n}.2dm",
            kind in "Vq",
            13,
            0.0,
            1.0,
            {} if kind == "q" else MAXIMUMS,
        )
        for n in (1, 2)
        for kind in "dhVq"
    },
    "small_model_001_Times.dat": ("small_model_001.2dm", False, 0, None, None, PEAK_TIMES),
    "small_model_002_Times.dat": ("small_model_002.2dm", False, 0, None, None, PEAK_TIMES),
    **{f"EG00_001_{kind}.dat": ("EG00_001.2dm", kind == "V", 3, 0.0, 1.0, MAXIMUMS) for kind in ("d", "h", "V", "Z0")},
    "EG00_001_Times.dat": ("EG00_001.2dm", False, 0, None, None, PEAK_TIMES),
}


@pytest.fixture
def open_mesh(lib, load):
    """Loads meshes by path that must load (closed after the test, as by `load`)."""

    def loaded(path):
        mesh = load(path)
        assert mesh, lib.KIVO_LastMessage()
        return mesh

    return loaded


@pytest.fixture
def mesh(lib, open_mesh, tmp_path):
    """The five-vertex, two-face mesh, loaded from a 2DM file."""
    path = tmp_path / "mesh.2dm"
    path.write_text(MESH_2DM)
    return open_mesh(path)


def write(tmp_path, content, name="data.dat"):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return path


def load_datasets(lib, mesh, path):
    """The groups that loading `path` added to the mesh."""
    before = lib.KIVO_M_datasetGroupCount(mesh)
    lib.KIVO_M_LoadDatasets(mesh, str(path).encode())
    return [lib.KIVO_M_datasetGroup(mesh, i) for i in range(before, lib.KIVO_M_datasetGroupCount(mesh))]


def values(lib, dataset):
    """A dataset's values (n x 2 for vectors) and its active flags."""
    read = dataset_values(lib, dataset)  # before the flags: values still in the file are read straight
    faces = lib.KIVO_M_faceCount(lib.KIVO_G_mesh(lib.KIVO_D_group(dataset)))
    active = np.zeros(faces, dtype=np.int32)
    assert lib.KIVO_D_data(dataset, 0, faces, ACTIVE, pointer(active)) == faces or faces == 0
    return read, active.tolist()


def describe(lib, group):
    datasets = [lib.KIVO_G_dataset(group, i) for i in range(lib.KIVO_G_datasetCount(group))]
    return {
        "name": lib.KIVO_G_name(group).decode(),
        "location": lib.KIVO_G_dataLocation(group),
        "scalar": lib.KIVO_G_hasScalarData(group),
        "times": [lib.KIVO_D_time(d) for d in datasets],
        "reference": lib.KIVO_G_referenceTime(group).decode(),
        "values": [values(lib, d) for d in datasets],
    }


def first_error(lib, mesh, path):
    """Loads a file and reads every value; the first failing status and message."""
    lib.KIVO_ResetStatus()
    for group in load_datasets(lib, mesh, path):
        if lib.KIVO_LastStatus():
            break
        for i in range(lib.KIVO_G_datasetCount(group)):
            dataset = lib.KIVO_G_dataset(group, i)
            buffer = np.zeros(2 * max(1, lib.KIVO_D_valueCount(dataset)))
            lib.KIVO_D_data(
                dataset,
                0,
                lib.KIVO_D_valueCount(dataset),
                SCALAR if lib.KIVO_G_hasScalarData(group) else VECTOR,
                pointer(buffer),
            )
            if lib.KIVO_LastStatus():
                break
    return STATUS_NAMES[lib.KIVO_LastStatus()], lib.KIVO_LastMessage().decode()


def binary_dat(
    value_count,
    cell_count,
    steps,
    vector=False,
    name=b"depth",
    name_width=40,
    float_size=4,
    endian="<",
    units=0,
    julian=None,
):
    """A binary DAT file; steps are (time, values, flags or None)."""
    f = "f" if float_size == 4 else "d"
    out = struct.pack(endian + "i", 3000)
    out += struct.pack(endian + "6i", 100, 3, 110, float_size, 120, 1)
    out += struct.pack(endian + "2i", 250, units)
    if julian is not None:
        out += struct.pack(endian + "id", 240, julian)
    out += struct.pack(endian + "i", 140 if vector else 130)
    out += struct.pack(endian + "4i", 170, value_count, 180, cell_count)
    out += struct.pack(endian + "i", 190) + name.ljust(name_width, b" ")
    for time, step_values, flags in steps:
        out += struct.pack(endian + "i", 200) + bytes([flags is not None]) + struct.pack(endian + f, time)
        if flags is not None:
            out += bytes(flags)
        out += np.asarray(step_values, dtype=endian + f).tobytes()
    return out + struct.pack(endian + "i", 210)


@pytest.mark.parametrize("name", sorted(REAL_DATASETS))
def test_real_files_load_on_their_meshes(lib, open_mesh, realdata, name):
    """The steps of the run make one group, on a time axis of run times only;
    each TUFLOW pseudo-step (maximums, times of peak) a group of its own."""
    mesh_name, vector, steps, first, last, pseudo = REAL_DATASETS[name]
    mesh = open_mesh(realdata / "2dm" / mesh_name)
    groups = load_datasets(lib, mesh, realdata / "dat" / name)
    assert_status(lib, "No_Err")
    assert len(groups) == (steps > 0) + len(pseudo)
    names = [lib.KIVO_G_name(group).decode() for group in groups]
    base = names[-1].removesuffix(next(iter(pseudo), ""))
    assert names == ([base] if steps else []) + [base + suffix for suffix in pseudo]
    for group in groups:
        assert lib.KIVO_G_driverName(group) == b"DAT" and lib.KIVO_G_uri(group) == str(realdata / "dat" / name).encode()
        assert lib.KIVO_G_dataLocation(group) == VERTICES and lib.KIVO_G_hasScalarData(group) == (not vector)
        # A pseudo-step is off the run's time axis.
        temporal = not lib.KIVO_G_name(group).decode().endswith(tuple(pseudo))
        assert lib.KIVO_G_isTemporal(group) == temporal and not lib.KIVO_G_isInEditMode(group)
        low, high = ctypes.c_double(), ctypes.c_double()
        lib.KIVO_G_minimumMaximum(group, ctypes.byref(low), ctypes.byref(high))
        assert low.value <= high.value
    times = [dataset_times(lib, group) for group in groups]
    if steps:
        assert len(times[0]) == steps and times[0][0] == first and times[0][-1] == last
    assert times[bool(steps) :] == [[time] for time in pseudo.values()]
    assert_status(lib, "No_Err")


def plain_binary_steps(path, value_count, cell_count, components, header):
    """Steps of a TUFLOW binary file read at the offsets its layout gives."""
    data = path.read_bytes()
    step_size = 4 + 1 + 4 + cell_count + 4 * value_count * components
    steps = []
    for start in range(header, len(data) - 4, step_size):
        assert struct.unpack_from("<i", data, start)[0] == 200
        time = struct.unpack_from("<f", data, start + 5)[0]
        flags = np.frombuffer(data, np.uint8, cell_count, start + 9).astype(int)
        step_values = np.frombuffer(data, "<f4", value_count * components, start + 9 + cell_count).astype(float)
        steps.append((time, flags, step_values.reshape(-1, components) if components > 1 else step_values))
    return steps


@pytest.mark.parametrize(
    "name, header, components",
    [
        ("small_model_001_d.dat", 100, 1),
        ("small_model_002_V.dat", 140, 2),
        ("EG00_001_h.dat", 140, 1),
    ],
)
def test_binary_values_match_a_plain_reading(lib, open_mesh, realdata, name, header, components):
    """Values, times and flags as the file layout gives them; a vertex that
    only inactive faces use reads as NaN."""
    mesh = open_mesh(realdata / "2dm" / REAL_DATASETS[name][0])
    groups = load_datasets(lib, mesh, realdata / "dat" / name)
    faces = read_faces(lib, mesh)[0]
    info = [describe(lib, group) for group in groups]  # the run's steps, then the maximums
    times, found = (
        functools.reduce(operator.iadd, (i["times"] for i in info), []),
        functools.reduce(operator.iadd, (i["values"] for i in info), []),
    )
    expected = plain_binary_steps(realdata / "dat" / name, lib.KIVO_M_vertexCount(mesh), len(faces), components, header)
    assert len(expected) == len(times) and times[-1] == 99999.0
    for (time, flags, raw), got_time, (got, active) in zip(expected, times, found, strict=True):
        assert got_time == time and active == flags.tolist()
        used_by_active = {v for face, flag in zip(faces, flags, strict=True) if flag for v in face}
        used = {v for face in faces for v in face}
        inactive = sorted(used - used_by_active)
        assert np.isnan(got[inactive]).all()
        keep = np.ones(len(raw), bool)
        keep[inactive] = False
        assert np.array_equal(got[keep], raw[keep])


@pytest.mark.parametrize("name, mesh_name", [("SanDiego.hot", "SanDiego.3dm"), ("angle_bt.hot", "angle_bt.3dm")])
def test_ascii_values_match_a_plain_reading(lib, open_mesh, realdata, name, mesh_name):
    mesh = open_mesh(realdata / "2dm" / mesh_name)
    (group,) = load_datasets(lib, mesh, realdata / "dat" / name)
    lines = (realdata / "dat" / name).read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("TS")) + 1
    expected = [float(line) for line in lines[start : start + lib.KIVO_M_vertexCount(mesh)]]
    got, active = describe(lib, group)["values"][0]
    assert got.tolist() == expected and set(active) == {1}
    assert describe(lib, group)["name"] == "ioh"


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"])
def test_ascii_cards_and_quirks(lib, mesh, tmp_path, line_end):
    """Two blocks in one file: a face scalar with status flags, minutes and a
    reference time; a vertex vector written with three components, a TS with
    a time only, an unquoted name, blank lines inside a step and unknown cards."""
    text = line_end.join(
        [
            "DATASET",
            'OBJTYPE "mesh2d"',
            "BEGSCL",
            "OBJID 3",
            "ND 2",
            "NC 2",
            'NAME "water depth"',
            "RT_JULIAN 2451545.25",
            "TIMEUNITS Minutes",
            "TS 0 30",
            "0.5",
            "  -1.25e-3  ",
            "TS 1 90",
            "1",
            "",
            "0",
            "7",
            "nan",
            "ENDDS",
            "",
            "BEGVEC",
            "VECTYPE 0",
            "ND 5",
            "NC 2",
            "NAME speed m/s",
            "MAPTS 1",
            "TS 2.5",
            "1 2 9",
            "3 4 9",
            "",
            "5 6 9",
            "7 8 9",
            "9 10 9",
            "ENDDS",
            "",
        ]
    )
    first, second = (describe(lib, g) for g in load_datasets(lib, mesh, write(tmp_path, text)))
    assert_status(lib, "No_Err")
    assert first["name"] == "water depth" and first["location"] == FACES and first["scalar"]
    assert first["times"] == [0.5, 1.5] and first["reference"] == "2000-01-01T18:00:00"
    assert first["values"][0][0].tolist() == [0.5, -1.25e-3] and first["values"][0][1] == [1, 1]
    got, active = first["values"][1]
    assert active == [1, 0] and got[0] == 7 and math.isnan(got[1])
    assert second["name"] == "speed m/s" and second["location"] == VERTICES and not second["scalar"]
    assert second["times"] == [2.5] and second["reference"] == ""
    assert second["values"][0][0].tolist() == [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10]]


@pytest.mark.parametrize("name, expected", [('NAME "a\0b"', "a"), ("NAME \0x", "data"), ("", "data"), ("NAME", "data")])
def test_names_end_at_a_nul_and_default_to_the_file_name(lib, mesh, tmp_path, name, expected):
    text = f"DATASET\nBEGSCL\nND 2\n{name}\nTS 0 0\n1\n2\nENDDS\n"
    (group,) = load_datasets(lib, mesh, write(tmp_path, text))
    assert lib.KIVO_G_name(group).decode() == expected


@pytest.mark.parametrize(
    "units, hours",
    [
        ("TIMEUNITS seconds", 1 / 3600),
        ("TIMEUNITS Minutes", 1 / 60),
        ("TIMEUNITS HOURS", 1),
        ("TIMEUNITS Days", 24),
        ("", 1),
        ("TIMEUNITS fortnights", 1),
    ],
)
def test_time_units_become_hours(lib, mesh, tmp_path, units, hours):
    text = f"DATASET\nBEGSCL\nND 5\nNC 2\nNAME t\n{units}\nTS 0 7.5\n1\n2\n3\n4\n5\nENDDS\n"
    (group,) = load_datasets(lib, mesh, write(tmp_path, text))
    assert lib.KIVO_D_time(lib.KIVO_G_dataset(group, 0)) == 7.5 * hours


@pytest.mark.parametrize(
    "julian, iso",
    [
        (2440587.5, "1970-01-01T00:00:00"),
        (2451544.5 + 0.5 / 86400, "2000-01-01T00:00:00.500"),
        (2299160.5, "1582-10-15T00:00:00"),
        (2460676.75, "2025-01-01T06:00:00"),
    ],
)
def test_julian_reference_time_becomes_iso_text(lib, mesh, tmp_path, julian, iso):
    (group,) = load_datasets(lib, mesh, write(tmp_path, binary_dat(5, 2, [(0.0, range(5), None)], julian=julian)))
    assert lib.KIVO_G_referenceTime(group).decode() == iso


@pytest.mark.parametrize(
    "endian, float_size, name_width, units, vector",
    [
        ("<", 4, 40, 0, False),
        ("<", 8, 80, 2, True),
        (">", 4, 80, 1, False),
        (">", 8, 40, 0, True),
    ],
)
def test_binary_variants(lib, mesh, tmp_path, endian, float_size, name_width, units, vector):
    """Byte order, float size, both NAME widths, the time unit codes."""
    n = 10 if vector else 5
    steps = [(0.0, np.arange(n) * 0.25, None), (3.0, np.arange(n) + 0.5, [1, 0])]
    content = binary_dat(
        5,
        2,
        steps,
        vector=vector,
        name=b"Vel run_1",
        name_width=name_width,
        float_size=float_size,
        endian=endian,
        units=units,
    )
    (group,) = load_datasets(lib, mesh, write(tmp_path, content))
    assert_status(lib, "No_Err")
    info = describe(lib, group)
    assert info["name"] == "Vel run_1" and info["scalar"] == (not vector)
    assert info["times"] == [0.0, 3.0 * {0: 1, 1: 1 / 60, 2: 1 / 3600}[units]]
    first, second = info["values"]
    assert first[0].ravel().tolist() == (np.arange(n) * 0.25).tolist() and first[1] == [1, 1]
    # Face 1 is inactive: vertex 4 is only on it.
    expected = (np.arange(n) + 0.5).reshape(5, -1)
    assert second[1] == [1, 0] and np.isnan(second[0][4]).all()
    assert np.array_equal(second[0][:4].reshape(4, -1), expected[:4])


@pytest.mark.parametrize("nd, vectype, location", [(5, 0, VERTICES), (2, 0, FACES), (2, 1, FACES)])
def test_location_follows_the_value_count(lib, mesh, tmp_path, nd, vectype, location):
    text = f"DATASET\nBEGVEC\nVECTYPE {vectype}\nND {nd}\nNC 2\nNAME v\nTS 0 0\n" + "1 2\n" * nd + "ENDDS\n"
    (group,) = load_datasets(lib, mesh, write(tmp_path, text))
    assert lib.KIVO_G_dataLocation(group) == location


def test_equal_counts_take_vertices_unless_vectype_says_faces(lib, new_mesh, tmp_path):
    mesh = new_mesh(b"2DM")
    add_vertices(lib, mesh, [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    add_faces(lib, mesh, [[0, 1, 2], [2, 1, 0], [0, 2, 1]])
    for vectype, location in ((0, VERTICES), (1, FACES)):
        text = f"DATASET\nBEGVEC\nVECTYPE {vectype}\nND 3\nNC 3\nNAME v\nTS 0 0\n" + "1 2\n" * 3 + "ENDDS\n"
        (group,) = load_datasets(lib, mesh, write(tmp_path, text))
        assert lib.KIVO_G_dataLocation(group) == location


def ascii_steps(scale, steps=3):
    return (
        "DATASET\nBEGSCL\nND 5\nNC 2\nNAME d\n"
        + "".join(f"TS 0 {t}\n" + "".join(f"{scale * (t * 10 + i):.3f}\n" for i in range(5)) for t in range(steps))
        + "ENDDS\n"
    )


def binary_steps(scale, steps=4):
    return binary_dat(5, 2, [(float(t), np.full(5, t * scale), None) for t in range(steps)])


CHANGES = {
    "rewritten in place": lambda path, same_layout, cut: rewrite_in_place(path, same_layout),
    "replaced by rename": lambda path, same_layout, cut: replace_by_rename(path, same_layout),
    "cut short": lambda path, same_layout, cut: os.truncate(path, cut),
    "grown": lambda path, same_layout, cut: path.write_bytes(path.read_bytes() + b"\n"),
    "removed": lambda path, same_layout, cut: path.unlink(),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("kind", ["ascii", "binary"])
def test_values_from_a_file_changed_after_loading_are_refused(lib, mesh, tmp_path, kind, change):
    """Values stay in the file until read; once the file is not the one
    scanned, reading a step fails with a message naming the file."""
    original, same_layout = (
        (ascii_steps(1).encode(), ascii_steps(2).encode()) if kind == "ascii" else (binary_steps(1), binary_steps(3))
    )
    assert len(original) == len(same_layout)
    path = write(tmp_path, original)
    (group,) = load_datasets(lib, mesh, path)
    assert values(lib, lib.KIVO_G_dataset(group, 0))[0].tolist() == ([0, 1, 2, 3, 4] if kind == "ascii" else [0] * 5)
    CHANGES[change](path, same_layout, len(original) // 2)
    lib.KIVO_ResetStatus()
    assert lib.KIVO_D_data(lib.KIVO_G_dataset(group, 2), 0, 5, SCALAR, pointer(np.zeros(5))) == 0
    assert_status(lib, "Err_InvalidData")
    assert str(path) in lib.KIVO_LastMessage().decode()


@pytest.mark.parametrize("kind", ["ascii", "binary"])
def test_reading_every_step_keeps_one_in_memory(lib, mesh, tmp_path, kind):
    """Steps read one after another, back and forth, each give their own
    values (a released step is read again from the file)."""
    path = write(tmp_path, ascii_steps(1, 6).encode() if kind == "ascii" else binary_steps(1, 6))
    (group,) = load_datasets(lib, mesh, path)
    expected = [values(lib, lib.KIVO_G_dataset(group, i))[0].tolist() for i in range(6)]
    for i in (5, 0, 3, 3, 1, 4, 2, 0):
        assert values(lib, lib.KIVO_G_dataset(group, i))[0].tolist() == expected[i]
    assert expected[2] == ([20, 21, 22, 23, 24] if kind == "ascii" else [2] * 5)


HEAD = 'DATASET\nOBJTYPE "mesh2d"\nBEGSCL\nND 5\nNC 2\nNAME d\n'
VALUES = "1\n2\n3\n4\n5\n"


@pytest.mark.parametrize(
    "text, status, where",
    [
        (HEAD + "TS 0 0\n1\n2\n3\n", "Err_InvalidData", "step at line 7"),  # truncated values
        (HEAD + "TS 0 0\n1\n2\nthree\n4\n5\nENDDS\n", "Err_InvalidData", "line 10"),  # non-numeric value
        (HEAD + "TS 0 zero\n" + VALUES, "Err_InvalidData", "line 7"),  # non-numeric time
        (HEAD + "TS 1 0\n1\n" + VALUES, "Err_InvalidData", "line"),  # missing flag shifts the values
        (HEAD + "TS 1 0\n1\nx\n" + VALUES + "ENDDS\n", "Err_InvalidData", "line 9"),  # non-numeric flag
        (HEAD + "TS 1 0\n1\n0\n1\n2\nthree\n4\n5\nENDDS\n", "Err_InvalidData", "line 12: value 'three'"),
        (HEAD + "TS 0 0\n" + VALUES + "6\nENDDS\n", "Err_InvalidData", "line 13"),  # more values than ND
        (HEAD.replace("BEGSCL", "BEGVEC") + "TS 0 0\n1\n1 2\n1 2\n1 2\n1 2\nENDDS\n", "Err_InvalidData", "line 8"),
        (HEAD.replace("BEGSCL", "BEGVEC") + "TS 0 0\n1 2\n1 2\n1\n1 2\n1 2\nENDDS\n", "Err_InvalidData", "line 10"),
        (HEAD.replace("ND 5", "ND 2000000000") + "TS 0 0\n" + VALUES, "Err_IncompatibleMesh", "line 7"),  # huge count
        (HEAD.replace("ND 5", "ND 4") + "TS 0 0\n1\n2\n3\n4\nENDDS\n", "Err_IncompatibleMesh", "line 7"),
        (HEAD.replace("NC 2", "NC 3") + "TS 1 0\n1\n1\n1\n" + VALUES, "Err_IncompatibleMesh", "line 7"),
        (HEAD.replace("ND 5", "ND -5"), "Err_InvalidData", "line 4"),
        (HEAD.replace("ND 5\n", "") + "TS 0 0\n" + VALUES, "Err_InvalidData", "line 6"),  # TS before ND
        ("DATASET\nTS 0 0\n" + VALUES, "Err_InvalidData", "line 2"),  # TS outside a block
        (HEAD + "RT_JULIAN 1e300\n", "Err_InvalidData", "line 7"),
        ("DATASET\n5\n", "Err_InvalidData", "line 2"),
        ("DATASET\nENDDS\n", "Err_InvalidData", "line 2"),
        ('DATASET\nOBJTYPE "mesh2d"\n', "Err_InvalidData", "line 3: the file ends before its first dataset"),
        ("DATASET\nBEGSCL\nNAME d\nENDDS\n", "Err_InvalidData", "first dataset"),  # a block without ND
    ],
)
def test_broken_ascii_files(lib, mesh, tmp_path, text, status, where):
    assert first_error(lib, mesh, write(tmp_path, text))[0] == status
    assert where in first_error(lib, mesh, write(tmp_path, text))[1]


GOOD_BINARY = binary_dat(5, 2, [(0.0, range(5), [1, 1]), (1.0, range(5), None)])


@pytest.mark.parametrize(
    "content, status",
    [
        (GOOD_BINARY[:36] + struct.pack("<i", 999) + GOOD_BINARY[36:], "Err_InvalidData"),  # unknown card
        (GOOD_BINARY.replace(struct.pack("<2i", 170, 5), struct.pack("<2i", 170, -5)), "Err_InvalidData"),
        (GOOD_BINARY.replace(struct.pack("<2i", 170, 5), struct.pack("<2i", 170, 2**31 - 1)), "Err_IncompatibleMesh"),
        (GOOD_BINARY.replace(struct.pack("<2i", 180, 2), struct.pack("<2i", 180, 2**31 - 1)), "Err_IncompatibleMesh"),
        (GOOD_BINARY.replace(struct.pack("<2i", 110, 4), struct.pack("<2i", 110, 16)), "Err_InvalidData"),
        (GOOD_BINARY.replace(struct.pack("<2i", 120, 1), struct.pack("<2i", 120, 0)), "Err_InvalidData"),
        (binary_dat(5, 2, [(0.0, range(5), None)], name_width=60), "Err_InvalidData"),  # NAME of neither width
        (binary_dat(5, 2, [(0.0, range(4), None)]), "Err_InvalidData"),  # one value short
        (binary_dat(5, 2, [(0.0, range(6), None)]), "Err_InvalidData"),  # one value too many
        (struct.pack("<i", 3000), "Err_InvalidData"),  # cut before the first block
        (GOOD_BINARY[: GOOD_BINARY.index(struct.pack("<i", 130))], "Err_InvalidData"),
    ],
)
def test_broken_binary_files(lib, mesh, tmp_path, content, status):
    got, message = first_error(lib, mesh, write(tmp_path, content))
    assert got == status
    if status == "Err_InvalidData":
        assert "byte offset" in message


def test_groups_before_a_broken_block_stay(lib, mesh, tmp_path):
    text = HEAD + "TS 0 0\n" + VALUES + "ENDDS\nBEGSCL\nND 5\nNAME broken\nTS 0 0\n" + VALUES + "6\nENDDS\n"
    before = lib.KIVO_M_datasetGroupCount(mesh)  # the mesh's own material group
    assert first_error(lib, mesh, write(tmp_path, text))[0] == "Err_InvalidData"
    assert lib.KIVO_M_datasetGroupCount(mesh) == before + 1
    assert lib.KIVO_G_name(lib.KIVO_M_datasetGroup(mesh, before)) == b"d"


CUT_STEPS = [
    (0.0, [1.5, 2.25, -3.0, 4.0, 5.0], [1, 1]),
    (0.5, [6.0, 7.0, 8.5, 9.0, 10.0], None),
    (1.0, [0.0] * 5, None),
]


def ascii_cut_source():
    """An ASCII DAT file of CUT_STEPS and where each step's text ends."""
    text, ends = HEAD, []
    for time, step_values, flags in CUT_STEPS:
        text += f"TS {int(flags is not None)} {time}\n" + "".join(f"{f}\n" for f in flags or [])
        text += "".join(f"{v!r}\n" for v in step_values)
        ends.append(len(text))
    return (text + "ENDDS\n").encode(), ends


def binary_cut_source():
    content = binary_dat(5, 2, CUT_STEPS)
    ends, at = [], len(binary_dat(5, 2, [])) - 4
    for _, step_values, flags in CUT_STEPS:
        at += 9 + len(flags or []) + 4 * len(step_values)
        ends.append(at)
    return content, ends


@pytest.mark.parametrize("source", [ascii_cut_source, binary_cut_source], ids=["ascii", "binary"])
def test_a_cut_file_keeps_its_complete_steps_with_a_warning(lib, mesh, tmp_path, source):
    """Cut at every byte: the steps wholly in the file (their last value line
    with its line end) load with their exact values and a warning naming
    where the file ends; with none complete the file is refused."""
    content, ends = source()
    full = [
        values(lib, lib.KIVO_G_dataset(g, i))
        for g in load_datasets(lib, mesh, write(tmp_path, content))
        for i in range(3)
    ]
    for cut in range(len(content)):
        lib.KIVO_ResetStatus()
        groups = load_datasets(lib, mesh, write(tmp_path, content[:cut], f"cut{cut}.dat"))
        complete = sum(end <= cut for end in ends)
        if complete == 0:
            assert groups == [] and STATUS_NAMES[lib.KIVO_LastStatus()] in ("Err_InvalidData", "Err_UnknownFormat"), cut
            continue
        message = lib.KIVO_LastMessage().decode()
        whole = content[:cut].rstrip() == content.rstrip()
        assert STATUS_NAMES[lib.KIVO_LastStatus()] == ("No_Err" if whole else "Warn_InvalidElements"), (cut, message)
        if not whole:
            assert message.startswith(f"{tmp_path / f'cut{cut}.dat'} ") and "the file ends inside" in message
            assert message.endswith(
                f"; the {complete} complete time steps of the block at "
                + (
                    "line 3 are read"
                    if source is ascii_cut_source
                    else f"byte offset {content.index(struct.pack('<i', 130))} are read"
                )
            ), (cut, message)
        (group,) = groups
        assert dataset_times(lib, group) == [time for time, _, _ in CUT_STEPS[:complete]]
        for i in range(complete):
            got, active = values(lib, lib.KIVO_G_dataset(group, i))
            assert got.tobytes() == full[i][0].tobytes() and active == full[i][1], (cut, i)


def test_a_cut_real_file_keeps_its_complete_steps(lib, open_mesh, realdata, tmp_path):
    mesh = open_mesh(realdata / "2dm" / "small_model_001.2dm")
    content = (realdata / "dat" / "small_model_001_d.dat").read_bytes()
    step = 4 + 1 + 4 + 25 + 4 * 36
    path = write(tmp_path, content[: 100 + 5 * step + 77])
    (group,) = load_datasets(lib, mesh, path)
    assert_status(lib, "Warn_InvalidElements")
    assert lib.KIVO_LastMessage().decode() == (
        f"{path} byte offset {100 + 5 * step}: the file ends inside the time step at byte offset {100 + 5 * step} "
        f"(it needs {25 + 4 * 36} bytes of flags and values, 68 are left); the 5 complete time steps of the block at "
        f"byte offset {content.index(struct.pack('<i', 130))} are read"
    )
    assert dataset_times(lib, group) == pytest.approx([i / 12 for i in range(5)], abs=1e-6)


@pytest.mark.parametrize("kind", ["ascii", "binary"])
def test_maximums_and_times_of_peak_are_groups_of_their_own(lib, mesh, tmp_path, kind):
    steps = [
        (0.0, [1.0] * 5, None),
        (99999.0, [5.0, 4, 3, 2, 1], None),
        (0.5, [2.0] * 5, None),
        (900001.0, [0.25] * 5, None),
    ]
    if kind == "binary":
        content = binary_dat(5, 2, steps)
    else:
        content = HEAD + "".join(f"TS 0 {t}\n" + "".join(f"{v}\n" for v in vs) for t, vs, _ in steps) + "ENDDS\n"
    groups = load_datasets(lib, mesh, write(tmp_path, content))
    assert_status(lib, "No_Err")
    found = {
        lib.KIVO_G_name(g).decode(): [
            (lib.KIVO_D_time(lib.KIVO_G_dataset(g, i)), values(lib, lib.KIVO_G_dataset(g, i))[0].tolist())
            for i in range(lib.KIVO_G_datasetCount(g))
        ]
        for g in groups
    }
    name = "depth" if kind == "binary" else "d"
    assert found == {
        name: [(0.0, [1.0] * 5), (0.5, [2.0] * 5)],
        f"{name}/Maximums": [(99999.0, [5.0, 4, 3, 2, 1])],
        f"{name}/Times of peak": [(900001.0, [0.25] * 5)],
    }


@pytest.mark.parametrize("content", ["", "MESH2D\n", "\x00\x00\x00\x00"])
def test_other_files_are_not_datasets(lib, mesh, tmp_path, content):
    lib.KIVO_M_LoadDatasets(mesh, str(write(tmp_path, content, "x.dat")).encode())
    assert_status(lib, "Err_UnknownFormat")


AWKWARD = [1 / 3, -0.0, 5e-324, 1.7976931348623157e308, 0.1 + 0.2, -123456.789e-30, math.inf, 2.0**60 + 1]


def add_group(lib, mesh, path, name, location, scalar, steps, reference=None):
    group = lib.KIVO_M_addDatasetGroup(
        mesh, name, location, scalar, lib.KIVO_driverFromName(b"DAT"), str(path).encode()
    )
    assert group, lib.KIVO_LastMessage()
    if reference:
        lib.KIVO_G_setReferenceTime(group, reference)
    for time, step_values, active in steps:
        lib.KIVO_G_addDataset(
            group,
            time,
            pointer(np.ascontiguousarray(step_values, dtype=float)),
            None if active is None else pointer(np.asarray(active, dtype=np.int32)),
        )
    lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "No_Err")
    return group


def test_written_file_layout(lib, mesh, tmp_path):
    # The exact round trips are rows of test_round_trips.py.
    add_group(
        lib, mesh, tmp_path / "out.dat", b'v\n"x"', VERTICES, False, [(1.5, np.arange(10.0), None)], b"2000-01-01"
    )
    lines = (tmp_path / "out.dat").read_text().splitlines()
    assert lines[:10] == [
        "DATASET",
        'OBJTYPE "mesh2d"',
        "BEGVEC",
        "VECTYPE 0",
        "ND 5",
        "NC 2",
        "NAME \"v 'x'\"",
        "RT_JULIAN 2451544.5",
        "TIMEUNITS Hours",
        "TS 0 1.5",
    ]
    assert lines[10:] == ["0 1", "2 3", "4 5", "6 7", "8 9", "ENDDS"]


def test_big_writes_are_the_same_on_any_number_of_threads(lib, new_mesh, tmp_path, monkeypatch):
    """Steps formatted in pieces on several threads, each written while the
    next is formatted, give the bytes of a write on one thread and read back
    exactly (NaN values and the status flags they make included)."""
    mesh = new_mesh(b"2DM")
    count = 150_000
    add_vertices(lib, mesh, np.zeros((count, 3)))
    add_faces(lib, mesh, [[i, i + 1, i + 2] for i in range(0, count - 2, 3)])
    rng = np.random.default_rng(8)
    steps = [rng.normal(size=count) * 10.0 ** rng.integers(-12, 12, count) for _ in range(3)]
    steps[1][::7] = np.nan
    written = {}
    for threads in one_thread_then_all(monkeypatch):
        path = tmp_path / f"threads-{threads}.dat"
        add_group(lib, mesh, path, b"depth", VERTICES, True, [(float(t), v, None) for t, v in enumerate(steps)])
        written[threads] = path.read_bytes()
    assert written["1"] == written[None]
    (group,) = load_datasets(lib, mesh, tmp_path / "threads-None.dat")
    for t, expected in enumerate(steps):
        assert values(lib, lib.KIVO_G_dataset(group, t))[0].tobytes() == expected.tobytes()


NAN = math.nan


@pytest.mark.parametrize(
    "location, scalar, step_values, active, flags, nan_tokens",
    [
        (FACES, True, [NAN, 2.5], None, ["0", "1"], 0),
        (FACES, False, [NAN, NAN, 1, NAN], None, ["0", "1"], 1),  # one NaN component has no flag
        (FACES, True, [NAN, 2.5], [1, 1], None, 1),  # the dataset's own flags are kept
        (VERTICES, True, [1, 2, 3, 4, NAN], None, ["1", "0"], 0),  # vertex 4 is on the triangle only
        (VERTICES, True, [1, 2, 3, 4, NAN], [1, 0], ["1", "0"], 0),
        (VERTICES, True, [1, NAN, 3, 4, 5], None, None, 1),  # flags would hide vertices 0 and 4
        (VERTICES, False, [0, 0, 1, 1, 2, 2, 3, 3, NAN, NAN], None, ["1", "0"], 0),
    ],
)
def test_nan_values_are_written_as_inactive_elements(
    lib, mesh, tmp_path, location, scalar, step_values, active, flags, nan_tokens
):
    """NaN values of a dataset without flags go out as status flags (TS 1 and
    one flag per face) where the flags bring them back, as "nan" only where no
    flag can; reading the file gives the same values, NaN where they were."""
    path = tmp_path / "out.dat"
    add_group(lib, mesh, path, b"depth", location, scalar, [(0.5, step_values, active)])
    lines = path.read_text().splitlines()
    start = lines.index("TS 0 0.5" if flags is None else "TS 1 0.5") + 1
    assert lines[start : start + 2] == (flags or lines[start : start + 2])
    assert sum(token == "nan" for line in lines for token in line.split()) == nan_tokens
    (group,) = load_datasets(lib, mesh, path)
    got, got_active = values(lib, lib.KIVO_G_dataset(group, 0))
    assert np.array_equal(got.ravel(), np.asarray(step_values, dtype=float), equal_nan=True)
    assert got_active == [int(flag) for flag in flags or ["1", "1"]]


def test_a_result_with_dry_faces_written_as_ascii_keeps_them(lib, mesh, tmp_path):
    """A binary result whose inactive faces read as NaN, copied value by value
    (no flags) into an ASCII DAT file: the same values and flags come back."""
    steps = [(0.0, np.arange(5.0), [1, 1]), (1.0, np.arange(5.0) + 0.5, [1, 0])]
    (source,) = load_datasets(lib, mesh, write(tmp_path, binary_dat(5, 2, steps), "binary.dat"))
    expected = [values(lib, lib.KIVO_G_dataset(source, i)) for i in range(2)]
    path = tmp_path / "ascii.dat"
    add_group(
        lib,
        mesh,
        path,
        b"depth",
        VERTICES,
        True,
        [(t, step[0], None) for t, step in zip((0.0, 1.0), expected, strict=True)],
    )
    assert "nan" not in path.read_text()
    (copy,) = load_datasets(lib, mesh, path)
    for i, (want, flags) in enumerate(expected):
        got, got_flags = values(lib, lib.KIVO_G_dataset(copy, i))
        assert np.array_equal(got, want, equal_nan=True) and got_flags == flags
    assert np.isnan(expected[1][0][4]) and expected[1][1] == [1, 0]


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda lines: lines, None),
        (lambda lines: [line + "  7 8" for line in lines], None),  # tokens after the value are ignored
        (lambda lines: lines[:30000] + ["", "  "] + lines[30000:], None),  # blank lines shift the rest
        (lambda lines: lines[:41234] + ["x"] + lines[41235:], "line 101242: value 'x' is not a number"),
        (lambda lines: lines[:-1], "line 120008: the file ends inside the block at line 2"),
    ],
)
@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"])
def test_large_ascii_steps_read_in_parallel_stretches(lib, new_mesh, tmp_path, change, error, line_end):
    """A step big enough for several threads gives the values of a plain
    reading; lines that are not one value each fall back to a line-by-line
    reading with the same result, or the same message."""
    mesh = new_mesh(b"2DM")
    count = 60000
    add_vertices(lib, mesh, np.zeros((count, 3)))
    expected = np.random.default_rng(3).normal(size=count) * 10.0 ** np.arange(-20, 20, 40 / count)
    lines = change([repr(float(v)) for v in expected])
    head = ["DATASET", "BEGSCL", f"ND {count}", "NC 0", "NAME big", "TS 0 0"] + ["0"] * count + ["TS 0 1"]
    path = write(tmp_path, line_end.join(head + lines + ["ENDDS", ""]))
    got_status, message = first_error(lib, mesh, path)
    if error:
        assert got_status == "Err_InvalidData" and error in message, message
        return
    assert got_status == "No_Err", message
    group = lib.KIVO_M_datasetGroup(mesh, lib.KIVO_M_datasetGroupCount(mesh) - 1)
    assert values(lib, lib.KIVO_G_dataset(group, 1))[0].tobytes() == expected.tobytes()


def short_decimals(count, seed):
    """Decimal texts of every shape the quick number parse takes or hands on:
    0 to 9 digits on either side of the point, signs, leading zeros, no point,
    exponents, and mantissas around 2^53."""
    rng = np.random.default_rng(seed)
    texts = []
    for _ in range(count):
        whole, fraction = rng.integers(0, 10, 2)
        digits = "".join(rng.choice(list("0123456789"), whole + fraction))
        text = digits[:whole] + ("." + digits[whole:] if fraction or rng.random() < 0.5 else "")
        if not any(c.isdigit() for c in text):
            text = "0" + text
        if rng.random() < 0.1:
            text += f"e{rng.integers(-30, 30)}"
        texts.append(("-" if rng.random() < 0.5 else "") + text)
    return texts + ["9007199.254740992", "9007199.254740993", "90071992.54740993", "-0.0", ".5", "5.", "00000000.1"]


@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
def test_short_decimals_read_as_a_correctly_rounded_parse(lib, new_mesh, tmp_path, line_end):
    """Values read with the quick parse have the bits of a correctly rounded
    one (Python's float), on one thread and split over several."""
    mesh = new_mesh(b"2DM")
    texts = short_decimals(40000, 5)
    add_vertices(lib, mesh, np.zeros((len(texts), 3)))
    head = ["DATASET", "BEGSCL", f"ND {len(texts)}", "NC 0", "NAME short", "TS 0 0"]
    path = write(tmp_path, line_end.join(head + texts + ["ENDDS", ""]))
    (group,) = load_datasets(lib, mesh, path)
    got = values(lib, lib.KIVO_G_dataset(group, 0))[0]
    assert got.tobytes() == np.array([float(text) for text in texts]).tobytes()


@pytest.mark.parametrize("kind", ["ascii", "binary"])
def test_reading_while_another_writer_cuts_and_rewrites_the_file(lib, mesh, tmp_path, kind):
    """A writer cutting the file and writing it again in a loop while steps
    are read: every read gives that step's own values or fails with
    Err_InvalidData naming the file; nothing crashes."""
    content = ascii_steps(1, 40).encode() if kind == "ascii" else binary_steps(1, 40)
    path = write(tmp_path, content)
    (group,) = load_datasets(lib, mesh, path)
    expected = [values(lib, lib.KIVO_G_dataset(group, i))[0].tolist() for i in range(40)]
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            with open(path, "r+b") as out:
                out.truncate(len(content) // 3)
                out.seek(0)
                out.write(content)

    writer = threading.Thread(target=churn)
    writer.start()
    outcomes = set()
    # Reads are fast enough to finish before the writer thread first runs, so
    # they go on until one was refused (or a generous bound is reached).
    deadline = monotonic() + 30
    try:
        for count, i in enumerate(itertools.cycle(range(40))):
            if (count >= 200 and "refused" in outcomes) or monotonic() > deadline:
                break
            lib.KIVO_ResetStatus()
            buffer = np.full(5, -1.0)
            if lib.KIVO_D_data(lib.KIVO_G_dataset(group, i), 0, 5, SCALAR, pointer(buffer)) == 5:
                assert buffer.tolist() == expected[i]
                outcomes.add("read")
            else:
                assert_status(lib, "Err_InvalidData")
                assert str(path) in lib.KIVO_LastMessage().decode()
                outcomes.add("refused")
    finally:
        stop.set()
        writer.join()
    assert "refused" in outcomes


def test_saving_over_the_file_values_are_read_from_keeps_them(lib, mesh, tmp_path):
    """A save that replaces the file a group still reads its values from
    reads them all first and keeps them: the group gives its values after."""
    path = write(tmp_path, binary_steps(1, 6))
    (group,) = load_datasets(lib, mesh, path)
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
    assert_status(lib, "No_Err")
    assert path.read_bytes().startswith(b"ply")
    assert [values(lib, lib.KIVO_G_dataset(group, i))[0].tolist() for i in range(6)] == [[t] * 5 for t in range(6)]
