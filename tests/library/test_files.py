"""Loading, listing and saving through the core: mesh URIs, the refusals, and
atomic writes (saved through the PLY driver)."""

import ctypes
import mmap
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

from support.child_process import child_environment
from support.core_helpers import (
    add_faces,
    add_vertices,
    assert_status,
    dataset_values,
    pointer,
    read_faces,
    read_vertices,
)

NOT_A_MESH = b"\x89 this is no mesh format\n1 2 3\n"


@pytest.fixture
def junk(tmp_path):
    path = tmp_path / "junk.bin"
    path.write_bytes(NOT_A_MESH)
    return path


def uri(driver, path, mesh_name=None):
    text = f'{driver}:"{path}"' + (f":{mesh_name}" if mesh_name is not None else "")
    return text.encode()


def test_load_refusals(lib, tmp_path, junk):
    (tmp_path / "empty.ply").write_bytes(b"")
    (tmp_path / 'odd:"name"').write_bytes(NOT_A_MESH)
    cases = [
        (None, "Err_FileNotFound"),
        (b"", "Err_FileNotFound"),
        (str(tmp_path / "missing.ply").encode(), "Err_FileNotFound"),
        (str(tmp_path).encode(), "Err_FileNotFound"),  # a folder is no mesh file
        (uri("PLY", tmp_path / "missing.ply", "m1"), "Err_FileNotFound"),
        (str(junk).encode(), "Err_UnknownFormat"),
        # Drivers decide from the content, never from the suffix alone.
        (str(tmp_path / "empty.ply").encode(), "Err_UnknownFormat"),
        # A plain path may hold :" itself; only a plain word before it names a driver.
        (str(tmp_path / 'odd:"name"').encode(), "Err_UnknownFormat"),
        (uri("NOPE", junk), "Err_MissingDriver"),
        (uri("NOPE", tmp_path / "missing.ply"), "Err_MissingDriver"),
        (uri("DAT", junk), "Err_MissingDriverCapability"),
    ]
    for text, status in cases:
        lib.KIVO_ResetStatus()
        assert lib.KIVO_LoadMesh(text) is None, text
        assert_status(lib, status)


def test_mesh_names_refusals(lib, tmp_path, junk):
    for text, status in [
        (None, "Err_FileNotFound"),
        (str(tmp_path / "missing").encode(), "Err_FileNotFound"),
        (str(junk).encode(), "Err_UnknownFormat"),
        (uri("NOPE", junk), "Err_MissingDriver"),
    ]:
        lib.KIVO_ResetStatus()
        assert lib.KIVO_MeshNames(text) == b""
        assert_status(lib, status)


def test_mesh_names_with_a_driver_in_the_uri(lib, junk):
    # A single-mesh source answers its own URI, without a mesh name.
    assert lib.KIVO_MeshNames(uri("PLY", junk)) == uri("PLY", junk)
    assert lib.KIVO_MeshNames(uri("PLY", junk, "m1")) == uri("PLY", junk)
    assert_status(lib, "No_Err")


def test_load_datasets_refusals(lib, new_mesh, tmp_path, junk):
    mesh = new_mesh()
    for file, status in [
        (None, "Err_FileNotFound"),
        (str(tmp_path / "missing.dat").encode(), "Err_FileNotFound"),
        (str(tmp_path).encode(), "Err_FileNotFound"),
        (str(junk).encode(), "Err_UnknownFormat"),
    ]:
        lib.KIVO_ResetStatus()
        lib.KIVO_M_LoadDatasets(mesh, file)
        assert_status(lib, status)
    assert lib.KIVO_M_datasetGroupCount(mesh) == 0


def test_save_refusals(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    target = tmp_path / "out.ply"
    for save, status in [
        (lambda: lib.KIVO_SaveMesh(None, str(target).encode(), b"PLY"), "Err_IncompatibleMesh"),
        (lambda: lib.KIVO_SaveMesh(mesh, str(target).encode(), b"NOPE"), "Err_MissingDriver"),
        (lambda: lib.KIVO_SaveMesh(mesh, str(target).encode(), None), "Err_MissingDriver"),
        (lambda: lib.KIVO_SaveMesh(mesh, str(target).encode(), b"DAT"), "Err_MissingDriverCapability"),
        (lambda: lib.KIVO_SaveMesh(mesh, b"", b"PLY"), "Err_FailToWriteToDisk"),
        (lambda: lib.KIVO_SaveMesh(mesh, None, b"PLY"), "Err_FailToWriteToDisk"),
    ]:
        lib.KIVO_ResetStatus()
        save()
        assert_status(lib, status)
    assert list(tmp_path.iterdir()) == []


# ---- Saving, through the PLY driver. ----


def small_mesh(lib, mesh, vertex_count=4):
    xyz = np.arange(3.0 * vertex_count).reshape(-1, 3) / 7
    add_vertices(lib, mesh, xyz)
    add_faces(lib, mesh, [[0, 1, 2], [0, 2, 3]])
    return xyz


def leftovers(folder):
    """Files of a folder other than the ones a test made itself: temporary files."""
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


@pytest.mark.parametrize("target", ["folder", "folder with slash", "missing folder", "file as folder"])
def test_unwritable_target(lib, new_mesh, tmp_path, target):
    mesh = new_mesh()
    small_mesh(lib, mesh)
    (tmp_path / "existing").mkdir()
    (tmp_path / "existing" / "keep.txt").write_text("kept")
    (tmp_path / "plain").write_text("plain")
    path = {
        "folder": str(tmp_path / "existing"),
        "folder with slash": str(tmp_path / "existing") + "/",
        "missing folder": str(tmp_path / "nowhere" / "out.ply"),
        "file as folder": str(tmp_path / "plain" / "out.ply"),
    }[target]
    lib.KIVO_SaveMesh(mesh, path.encode(), b"PLY")
    assert_status(lib, "Err_FailToWriteToDisk")
    assert (tmp_path / "existing" / "keep.txt").read_text() == "kept"
    assert (tmp_path / "plain").read_text() == "plain"
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "existing") == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only folders")
def test_read_only_folder_keeps_the_old_file(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    small_mesh(lib, mesh)
    folder = tmp_path / "locked"
    folder.mkdir()
    (folder / "out.ply").write_bytes(b"old")
    folder.chmod(0o555)
    try:
        lib.KIVO_SaveMesh(mesh, str(folder / "out.ply").encode(), b"PLY")
        assert_status(lib, "Err_FailToWriteToDisk")
        assert (folder / "out.ply").read_bytes() == b"old"
        assert leftovers(folder) == []
    finally:
        folder.chmod(0o755)


def test_write_failing_midway_keeps_the_old_file(lib, new_mesh, tmp_path):
    # A file size limit makes the writes fail part way through, even for root.
    mesh = new_mesh()
    small_mesh(lib, mesh, vertex_count=100000)
    target = tmp_path / "out.ply"
    target.write_bytes(b"old contents")
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))
    try:
        lib.KIVO_SaveMesh(mesh, str(target).encode(), b"PLY")
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, previous)
    assert_status(lib, "Err_FailToWriteToDisk")
    assert target.read_bytes() == b"old contents"
    assert leftovers(tmp_path) == []


def test_saved_file_permissions(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    small_mesh(lib, mesh)
    fresh = tmp_path / "fresh.ply"
    lib.KIVO_SaveMesh(mesh, str(fresh).encode(), b"PLY")
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~umask
    # Replacing a file keeps its permissions.
    private = tmp_path / "private.ply"
    private.write_bytes(b"old")
    private.chmod(0o600)
    lib.KIVO_SaveMesh(mesh, str(private).encode(), b"PLY")
    assert_status(lib, "No_Err")
    assert stat.S_IMODE(private.stat().st_mode) == 0o600
    assert private.read_bytes() != b"old"
    assert leftovers(tmp_path) == []


def test_loaded_mesh_through_every_uri_form(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    xyz = small_mesh(lib, mesh)
    path = tmp_path / "m.ply"
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
    for text in (str(path).encode(), uri("PLY", path)):
        loaded = lib.KIVO_LoadMesh(text)
        assert loaded, lib.KIVO_LastMessage()
        try:
            assert lib.KIVO_M_driverName(loaded) == b"PLY"
            assert read_vertices(lib, loaded)[0].tobytes() == xyz.tobytes()
            assert read_faces(lib, loaded)[0] == [[0, 1, 2], [0, 2, 3]]
        finally:
            lib.KIVO_CloseMesh(loaded)
    assert lib.KIVO_MeshNames(str(path).encode()) == uri("PLY", path)
    assert_status(lib, "No_Err")


ASCII_PLY_WITH_DEPTH = b"""ply
format ascii 1.0
element vertex 3
property double x
property double y
property double z
property double depth
element face 1
property list uchar int vertex_indices
end_header
0 0 0 1.5
1 0 0 2.5
0 1 0 3.5
3 0 1 2
"""


def test_geometry_of_a_loaded_mesh_with_datasets_is_fixed(lib, tmp_path):
    path = tmp_path / "depth.ply"
    path.write_bytes(ASCII_PLY_WITH_DEPTH)
    mesh = lib.KIVO_LoadMesh(str(path).encode())
    assert mesh, lib.KIVO_LastMessage()
    try:
        assert lib.KIVO_M_datasetGroupCount(mesh) >= 1
        group = lib.KIVO_M_datasetGroup(mesh, 0)
        # Loaded groups belong to the mesh's file and driver, and are not in edit mode.
        assert lib.KIVO_G_mesh(group) == mesh
        assert lib.KIVO_G_uri(group) == str(path).encode()
        assert lib.KIVO_G_driverName(group) == b"PLY"
        assert lib.KIVO_G_isInEditMode(group) is False
        dataset = lib.KIVO_G_dataset(group, 0)
        assert lib.KIVO_D_group(dataset) == group
        values = np.zeros(3)
        assert lib.KIVO_D_data(dataset, 0, 3, 0, pointer(values)) == 3 and values.tolist() == [1.5, 2.5, 3.5]
        # Statistics of a loaded group come on first request.
        low, high = ctypes.c_double(), ctypes.c_double()
        lib.KIVO_G_minimumMaximum(group, ctypes.byref(low), ctypes.byref(high))
        assert (low.value, high.value) == (1.5, 3.5)
        lib.KIVO_M_addVertices(mesh, 1, pointer(np.zeros(3)))
        assert_status(lib, "Err_IncompatibleMesh")
        lib.KIVO_ResetStatus()
        add_faces(lib, mesh, [[0, 1, 2]])
        assert_status(lib, "Err_IncompatibleMesh")
        assert (lib.KIVO_M_vertexCount(mesh), lib.KIVO_M_faceCount(mesh)) == (3, 1)
    finally:
        lib.KIVO_CloseMesh(mesh)


def test_geometry_of_a_loaded_mesh_without_datasets_grows(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    small_mesh(lib, mesh)
    path = tmp_path / "plain.ply"
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
    loaded = lib.KIVO_LoadMesh(str(path).encode())
    try:
        assert lib.KIVO_M_datasetGroupCount(loaded) == 0
        add_vertices(lib, loaded, [(9.0, 9.0, 9.0)])
        add_faces(lib, loaded, [[4, 0, 1]])
        assert_status(lib, "No_Err")
        assert (lib.KIVO_M_vertexCount(loaded), lib.KIVO_M_faceCount(loaded)) == (5, 3)
    finally:
        lib.KIVO_CloseMesh(loaded)


def test_group_without_a_file_lives_in_the_mesh_file_of_its_own_format(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    small_mesh(lib, mesh)
    path = tmp_path / "m.ply"
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
    before = path.read_bytes()
    loaded = lib.KIVO_LoadMesh(str(path).encode())
    try:
        own = lib.KIVO_M_addDatasetGroup(loaded, b"own", 1, True, lib.KIVO_driverFromName(b"PLY"), b"")
        assert lib.KIVO_G_uri(own) == str(path).encode()
        # A DAT group must not overwrite the PLY file: it stays in memory.
        other = lib.KIVO_M_addDatasetGroup(loaded, b"other", 1, True, lib.KIVO_driverFromName(b"DAT"), b"")
        assert lib.KIVO_G_uri(other) == b"" and lib.KIVO_G_driverName(other) == b"DAT"
        lib.KIVO_G_addDataset(other, 0.0, pointer(np.arange(4.0)), None)
        lib.KIVO_G_closeEditMode(other)
        assert_status(lib, "No_Err")
        assert path.read_bytes() == before
    finally:
        lib.KIVO_CloseMesh(loaded)


@pytest.mark.parametrize("content", [b"MESH2D\nND 1 0 0 0\n", NOT_A_MESH])
def test_group_file_of_another_format_is_not_replaced(lib, new_mesh, tmp_path, content):
    # A group copied from a mesh of another format keeps that mesh's file.
    mesh = new_mesh()
    small_mesh(lib, mesh)
    path = tmp_path / "source.2dm"
    path.write_bytes(content)
    group = lib.KIVO_M_addDatasetGroup(mesh, b"copied", 1, True, lib.KIVO_driverFromName(b"PLY"), str(path).encode())
    lib.KIVO_G_addDataset(group, 0.0, pointer(np.arange(4.0)), None)
    lib.KIVO_G_closeEditMode(group)
    assert_status(lib, "Err_FailToWriteToDisk")
    assert path.read_bytes() == content
    assert not lib.KIVO_G_isInEditMode(group) and lib.KIVO_G_datasetCount(group) == 1


def test_a_group_writes_its_mesh_only_into_files_of_that_mesh(lib, new_mesh, tmp_path):
    # A group copied from another mesh names the file that mesh was loaded
    # from: writing this mesh there would replace the other one. The group
    # stays in memory.
    written = new_mesh()
    small_mesh(lib, written)
    lib.KIVO_M_setMetadata(written, b"survey", b"2024")
    path = tmp_path / "source.ply"
    lib.KIVO_SaveMesh(written, str(path).encode(), b"PLY")
    before = path.read_bytes()
    source = lib.KIVO_LoadMesh(str(path).encode())
    mesh = new_mesh()
    small_mesh(lib, mesh)
    ply = lib.KIVO_driverFromName(b"PLY")
    copied = lib.KIVO_M_addDatasetGroup(mesh, b"copied", 1, True, ply, str(path).encode())
    lib.KIVO_G_addDataset(copied, 7.0, pointer(np.arange(4.0)), None)
    lib.KIVO_G_closeEditMode(copied)
    assert_status(lib, "Err_FailToWriteToDisk")
    assert path.read_bytes() == before
    assert not lib.KIVO_G_isInEditMode(copied) and lib.KIVO_G_datasetCount(copied) == 1
    # A new file becomes the mesh's own: its other groups may write it again.
    own = str(tmp_path / "own.ply").encode()
    for name in (b"first", b"second"):
        lib.KIVO_ResetStatus()
        group = lib.KIVO_M_addDatasetGroup(mesh, name, 1, True, ply, own)
        lib.KIVO_G_addDataset(group, 0.0, pointer(np.arange(4.0)), None)
        lib.KIVO_G_closeEditMode(group)
        assert_status(lib, "No_Err")
    loaded = lib.KIVO_LoadMesh(own)
    assert lib.KIVO_M_datasetGroupCount(loaded) == 3
    lib.KIVO_CloseMesh(loaded)
    lib.KIVO_CloseMesh(source)


def test_a_file_named_for_a_new_group_is_replaced_when_written_again(lib, new_mesh, tmp_path):
    # A script run again writes its group's file again, even while the mesh
    # of the first run lives; the first run's file is no other mesh's source.
    path = str(tmp_path / "g.ply").encode()
    ply = lib.KIVO_driverFromName(b"PLY")
    for run in range(2):
        mesh = new_mesh()
        small_mesh(lib, mesh)
        lib.KIVO_ResetStatus()
        group = lib.KIVO_M_addDatasetGroup(mesh, b"d", 1, True, ply, path)
        lib.KIVO_G_addDataset(group, 0.0, pointer(np.arange(4.0) + run), None)
        lib.KIVO_G_closeEditMode(group)
        assert_status(lib, "No_Err")
    loaded = lib.KIVO_LoadMesh(path)
    assert lib.KIVO_M_datasetGroupCount(loaded) == 1
    values = dataset_values(lib, lib.KIVO_G_dataset(lib.KIVO_M_datasetGroup(loaded, 0), 0))
    assert values.tolist() == [1.0, 2.0, 3.0, 4.0]
    lib.KIVO_CloseMesh(loaded)


# ---- Saving under faults: each refusal leaves the old file as it was and no
# temporary file behind. ----


def test_a_link_is_kept_and_the_file_it_names_replaced(lib, new_mesh, tmp_path):
    mesh = new_mesh()
    xyz = small_mesh(lib, mesh)
    (tmp_path / "data").mkdir()
    real = tmp_path / "data" / "real.ply"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.ply"
    link.symlink_to("data/real.ply")
    chain = tmp_path / "chain.ply"
    chain.symlink_to(link)
    dangling = tmp_path / "dangling.ply"
    dangling.symlink_to("data/new.ply")
    for name in (link, chain, dangling):
        lib.KIVO_SaveMesh(mesh, str(name).encode(), b"PLY")
        assert_status(lib, "No_Err")
        assert name.is_symlink()
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert real.read_bytes() == (tmp_path / "data" / "new.ply").read_bytes()
    loaded = lib.KIVO_LoadMesh(str(chain).encode())
    assert read_vertices(lib, loaded)[0].tobytes() == xyz.tobytes()
    lib.KIVO_CloseMesh(loaded)
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "data") == []


@pytest.mark.parametrize("mode", [0o444, 0o400], ids=["0444", "0400"])
def test_a_read_only_file_is_not_replaced(lib, new_mesh, tmp_path, mode):
    # Refused even for root, who could write it: its owner marked it read-only.
    mesh = new_mesh()
    small_mesh(lib, mesh)
    target = tmp_path / "kept.ply"
    target.write_bytes(b"old")
    target.chmod(mode)
    lib.KIVO_SaveMesh(mesh, str(target).encode(), b"PLY")
    assert_status(lib, "Err_FailToWriteToDisk")
    assert target.read_bytes() == b"old" and stat.S_IMODE(target.stat().st_mode) == mode
    assert leftovers(tmp_path) == []


@pytest.fixture
def read_only_folder(tmp_path):
    """A folder holding old.ply that the process cannot write into: by its
    permissions, or for root a read-only tmpfs where mounting is permitted."""
    folder = tmp_path / "locked"
    folder.mkdir()
    if os.geteuid() != 0:
        (folder / "old.ply").write_bytes(b"old")
        folder.chmod(0o555)
        yield folder
        folder.chmod(0o755)
        return
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)], capture_output=True).returncode:
        pytest.skip("root cannot be kept out of a folder here")
    try:
        (folder / "old.ply").write_bytes(b"old")
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True, capture_output=True)
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], capture_output=True)


def test_read_only_folder_keeps_the_old_file_for_anyone(lib, new_mesh, read_only_folder):
    mesh = new_mesh()
    small_mesh(lib, mesh)
    for name in ("old.ply", "new.ply"):
        lib.KIVO_ResetStatus()
        lib.KIVO_SaveMesh(mesh, str(read_only_folder / name).encode(), b"PLY")
        assert_status(lib, "Err_FailToWriteToDisk")
    assert sorted(p.name for p in read_only_folder.iterdir()) == ["old.ply"]
    assert (read_only_folder / "old.ply").read_bytes() == b"old"


SAVER = r"""
import sys
import numpy as np
from support.core_helpers import add_faces, add_vertices, pointer
from support.kivo_ctypes import load_library, status_name

lib = load_library()
target, count, repeat = sys.argv[1].encode(), int(sys.argv[2]), sys.argv[3] == "repeat"
mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"PLY"))
add_vertices(lib, mesh, np.arange(3.0 * count).reshape(-1, 3))
sizes = np.full(count - 2, 3, dtype=np.int32)
indices = (np.arange(count - 2)[:, None] + np.arange(3)).astype(np.int32)
lib.KIVO_M_addFaces(mesh, len(sizes), pointer(sizes), pointer(indices))
print("ready", flush=True)
while True:
    lib.KIVO_SaveMesh(mesh, target, b"PLY")
    if not repeat:
        break
print(status_name(lib), lib.KIVO_LastMessage().decode(), flush=True)
"""


# Writes to files in $FULL_FOLDER fail with ENOSPC once $FULL_AFTER bytes are
# written, the last of them short, as on a file system that fills up. With
# $NO_UNNAMED_FILES set, opening an unnamed file fails as on a file system
# without them.
FAULT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long left = -1;

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*next)(int, const void*, size_t);
  if (!next) next = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const char* folder = getenv("FULL_FOLDER");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (folder && length > 0) {
    path[length] = 0;
    if (strncmp(path, folder, strlen(folder)) == 0) {
      if (left < 0) left = atol(getenv("FULL_AFTER"));
      if (left == 0) {
        errno = ENOSPC;
        return -1;
      }
      if ((long)size > left) size = (size_t)left;
      left -= (long)size;
    }
  }
  return next(fd, data, size);
}

static int opened(const char* name, const char* path, int flags, va_list arguments) {
  int (*next)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
  if ((flags & O_TMPFILE) == O_TMPFILE && getenv("NO_UNNAMED_FILES")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
  return next(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int fd = opened("open", path, flags, arguments);
  va_end(arguments);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int fd = opened("open64", path, flags, arguments);
  va_end(arguments);
  return fd;
}
"""


@pytest.fixture(scope="module")
def fault_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        pytest.skip("no C compiler to build the failing-write shim")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(FAULT_SHIM)
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c"), "-ldl"], check=True
    )
    return folder / "shim.so"


def shim_environment(shim, **settings):
    # After any runtime already preloaded (a sanitizer's must come first).
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    return child_environment(LD_PRELOAD=preload, **settings)


# Files built unnamed, or under a hidden name where the file system has no unnamed files.
NEW_FILES = pytest.mark.parametrize("new_file", ["unnamed", "named"])


@NEW_FILES
@pytest.mark.parametrize("full_after", [0, 1000, 3 << 20])
def test_a_full_file_system_keeps_the_old_file(tmp_path, fault_shim, full_after, new_file):
    folder = tmp_path / "disk"
    folder.mkdir()
    target = folder / "out.ply"
    target.write_bytes(b"old contents")
    env = shim_environment(
        fault_shim,
        FULL_FOLDER=str(folder),
        FULL_AFTER=str(full_after),
        **({"NO_UNNAMED_FILES": "1"} if new_file == "named" else {}),
    )
    child = subprocess.run(
        [sys.executable, "-c", SAVER, str(target), "300000", "once"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    status = child.stdout.splitlines()[-1]
    assert status.startswith("Err_FailToWriteToDisk") and "No space left" in status, status
    assert target.read_bytes() == b"old contents"
    assert sorted(p.name for p in folder.iterdir()) == ["out.ply"]


@NEW_FILES
def test_a_save_killed_at_any_point_leaves_the_old_file_or_the_new_one(tmp_path, fault_shim, new_file):
    target = tmp_path / "out.ply"
    complete = tmp_path / "complete.ply"
    subprocess.run(
        [sys.executable, "-c", SAVER, str(complete), "200000", "once"],
        check=True,
        capture_output=True,
        env=child_environment(),
        timeout=120,
    )
    new = complete.read_bytes()
    env = shim_environment(fault_shim, **({"NO_UNNAMED_FILES": "1"} if new_file == "named" else {}))
    rng = random.Random(7)
    for _ in range(12):
        target.write_bytes(b"old contents")
        saver = subprocess.Popen(
            [sys.executable, "-c", SAVER, str(target), "200000", "repeat"], stdout=subprocess.PIPE, env=env
        )
        assert saver.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0.0, 0.08))
        saver.kill()
        saver.wait()
        saver.stdout.close()
        assert target.read_bytes() in (b"old contents", new)
        # An unnamed file leaves nothing, unless the kill comes between naming
        # it and renaming it over the target: then a complete file. A named
        # one may stay behind, cut. The next writer removes either.
        for name in leftovers(tmp_path):
            if new_file == "unnamed":
                assert (tmp_path / name).read_bytes() == new
    subprocess.run([sys.executable, "-c", SAVER, str(target), "1000", "once"], check=True, capture_output=True, env=env)
    assert leftovers(tmp_path) == []


def test_a_save_removes_what_killed_writers_left_and_nothing_else(lib, tmp_path):
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    left = tmp_path / f".kivo-{gone.stdout.strip()}-3.tmp"
    alive = tmp_path / f".kivo-{os.getppid()}-0.tmp"  # a writer still at work
    others = [tmp_path / name for name in (".kivo-new-ab-1-2", ".kivo-12a-0.tmp", "kivo-1-0.tmp", ".kivo--0.tmp")]
    for path in [left, alive, *others]:
        path.write_bytes(b"data")
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"PLY"))
    add_vertices(lib, mesh, np.zeros((3, 3)))
    lib.KIVO_SaveMesh(mesh, str(tmp_path / "out.ply").encode(), b"PLY")
    lib.KIVO_CloseMesh(mesh)
    assert not left.exists()
    assert alive.exists() and all(path.exists() for path in others)


def test_a_file_whose_content_changed_under_the_same_times_is_refused(lib, tmp_path):
    """Writes through a shared mapping whose pages are dirty already change
    neither time of the file: only the sample of its content taken at load
    can tell that the records left in it are not the ones loaded."""
    path = tmp_path / "mesh.ply"
    mesh = lib.KIVO_CreateMesh(lib.KIVO_driverFromName(b"PLY"))
    add_vertices(lib, mesh, np.random.default_rng(7).normal(size=(20_000, 3)))
    lib.KIVO_SaveMesh(mesh, str(path).encode(), b"PLY")
    lib.KIVO_CloseMesh(mesh)
    size = path.stat().st_size
    with open(path, "r+b") as file:
        view = mmap.mmap(file.fileno(), size)
    try:
        view[:] = view[:]  # every page dirty: the times change now, before the load
        before = path.stat()
        mesh = lib.KIVO_LoadMesh(str(path).encode())
        assert mesh, lib.KIVO_LastMessage()
        assert len(read_vertices(lib, mesh, chunk=1 << 20)[0]) == 20_000
        header = view[:4096].index(b"end_header\n") + len(b"end_header\n")
        view[header:] = np.frombuffer(view[header:], dtype="<f8")[::-1].tobytes()  # the vertices reversed
        after = path.stat()
        if (after.st_mtime_ns, after.st_ctime_ns) != (before.st_mtime_ns, before.st_ctime_ns):
            pytest.skip("this file system gives writes through a mapping a new time")
        lib.KIVO_ResetStatus()
        read_vertices(lib, mesh, chunk=1 << 20)
        assert_status(lib, "Err_InvalidData")
        assert str(path).encode() in lib.KIVO_LastMessage()
        lib.KIVO_CloseMesh(mesh)
    finally:
        view.close()
