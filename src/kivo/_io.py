"""Reading, writing and converting mesh files: kivo.read, kivo.write, kivo.convert."""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import hashlib
import itertools
import os
import re
import shutil
import warnings
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from . import _library
from . import libkivopython as _lib
from ._drivers import LOCATION_NAMES, DriverInfo, dataset_only_drivers, driver_for_writing, driver_named, readable_names
from ._errors import (
    DataLossWarning,
    KivoError,
    StatusRecord,
    emit_warnings,
    error_from_module,
    is_warning,
    recorded,
    reference_time,
    translated,
    warnings_tolerated,
)
from ._paths import PathLike, WriteTarget, as_path, display, file_system_name, library_name
from .libkivopython import DatasetGroup, KIVO_Status, PyMesh

__all__ = ["DatasetFile", "WriteReport", "convert", "read", "write"]

Progress = Callable[[str], None] | None


# ---- reading ----


def _check_file(raw: bytes, shown: str) -> None:
    if os.path.isdir(raw):
        raise KivoError(KIVO_Status.Err_FileNotFound, f"{shown} is a folder, not a file")
    if not os.path.exists(raw):
        raise KivoError(KIVO_Status.Err_FileNotFound, f"no file {shown}")


def _unreadable(status: int, message: str, shown: str) -> KivoError:
    if status == KIVO_Status.Err_UnknownFormat:
        message = f"no driver reads {shown} (readable: {readable_names()})"
        suffix = os.path.splitext(shown)[1]
        for info in dataset_only_drivers():
            if info.matches(shown):
                message += f"; {suffix} files of {info.name} hold datasets: read them with their mesh (datasets=...)"
                break
    return KivoError(status, message)


def _mesh_uris(name: str, shown: str, driver: DriverInfo | None) -> tuple[list[str], list[StatusRecord]]:
    """The URIs of the meshes of a file, with the warnings of the listing (meshes left out)."""
    source = f'{driver.name}:"{name}"' if driver else name
    _library.reset_status()
    # A driver name given to the data source keeps it from asking the library
    # anything; the listing below asks it once.
    with recorded() as records:
        listing = _lib.Datasource(source, "-").mesh_name_string()
    status = _library.last_status_code()
    if not listing or (status != KIVO_Status.No_Err and not is_warning(status)):
        # A file of no readable mesh says why each was left out.
        reasons = [record.message for record in records if is_warning(record.status)]
        message = "; ".join([_library.last_message(), *reasons]) if reasons else _library.last_message()
        raise _unreadable(status or KIVO_Status.Err_UnknownFormat, message, shown)
    return listing.split(";;"), [record for record in records if is_warning(record.status)]


def _mesh_name_of(uri: str) -> str:
    return _library.split_mesh_uri(uri)[2] or ""


def _pick_mesh(uris: list[str], mesh: str | None, shown: str, listed: list[StatusRecord]) -> str:
    if mesh is None:
        return uris[0]
    for uri in uris:
        if _mesh_name_of(uri) == mesh:
            return uri
    names = ", ".join(repr(_mesh_name_of(uri)) for uri in uris)
    # A mesh the listing left out says why.
    why = "".join(f"; {record.message}" for record in listed)
    raise KivoError(KIVO_Status.Err_IncompatibleMesh, f"no mesh named {mesh!r} in {shown} (meshes: {names}){why}")


def _load(uri: str) -> tuple[PyMesh, list[StatusRecord]]:
    """The mesh a URI names, kept when its load left warnings, with what the library said."""
    failure: KivoError | None = None
    with recorded() as records:
        try:
            with warnings_tolerated():
                mesh = PyMesh(uri)
        except ValueError as error:
            failure = error_from_module(error)
    if failure is not None:
        raise failure
    return mesh, [record for record in records if is_warning(record.status)]


def _raise_for_warnings(records: list[StatusRecord], mesh: PyMesh) -> None:
    mesh.__exit__(None, None, None)
    first = records[0]
    raise KivoError(first.status, "; ".join(record.message for record in records))


def _attach_datasets(mesh: PyMesh, datasets: Iterable[PathLike], strict: bool) -> list[StatusRecord]:
    noted: list[StatusRecord] = []
    for dataset in datasets:
        raw = file_system_name(dataset)
        shown = display(raw)
        _check_file(raw, shown)
        with recorded() as records:
            try:
                mesh.load_datasets(library_name(raw))
                failure = None
            except ValueError as error:
                failure = error_from_module(error)
        if failure is not None and not (is_warning(failure.status) and not strict):
            if failure.status == KIVO_Status.Err_UnknownFormat:
                raise KivoError(failure.status, f"no driver reads datasets from {shown}") from None
            raise failure
        noted += [record for record in records if is_warning(record.status)]
    return noted


def read(
    path: PathLike,
    *,
    datasets: PathLike | Iterable[PathLike] = (),
    mesh: str | None = None,
    driver: str | None = None,
    strict: bool = False,
) -> PyMesh:
    """Read a mesh file, with the dataset files given, as a :class:`PyMesh`.

    The driver comes from the file's content (or from ``driver``); ``mesh``
    names one of several meshes of the file (without it the first loads, with
    a :class:`KivoWarning` naming the others, and a mesh the file holds but
    that cannot be read is left out with one); each file of ``datasets`` (for
    example DAT results beside a 2DM mesh) adds its dataset groups. A mesh
    that loads with warnings (elements naming missing vertices, repeated ids)
    is kept and each warning is issued as a :class:`KivoWarning`;
    with ``strict=True`` the first one raises :class:`KivoError` instead.

    ``path`` may be a str, bytes or path-like object, with any bytes in it;
    it is a file name, never a mesh URI. ``datasets`` may also be one such path.
    """
    loaded, _ = _read(path, datasets, mesh, driver, strict, stacklevel=3)
    return loaded


def _read(
    path: PathLike,
    datasets: PathLike | Iterable[PathLike],
    mesh: str | None,
    driver: str | None,
    strict: bool,
    stacklevel: int,
) -> tuple[PyMesh, list[str]]:
    """:func:`read`, and the names of the file's other meshes, which were not loaded."""
    if isinstance(datasets, str | bytes | os.PathLike):
        datasets = [datasets]  # one path, not its characters
    raw = file_system_name(path)
    shown = display(raw)
    _finish_set(raw)
    _check_file(raw, shown)
    info = driver_named(driver, loading=True) if driver is not None else None
    uris, listed = _mesh_uris(library_name(raw), shown, info)
    uri = _pick_mesh(uris, mesh, shown, listed)
    loaded, records = _load(uri)
    others = [_mesh_name_of(other) for other in uris if other != uri]
    records = listed + records
    if mesh is None and others and not any(r.status == KIVO_Status.Warn_MultipleMeshesInFile for r in records):
        records.append(
            StatusRecord(
                KIVO_Status.Warn_MultipleMeshesInFile,
                f"{shown} holds {len(uris)} meshes; loaded {_mesh_name_of(uri)} "
                f"(the others, read with mesh=...: {', '.join(others)})",
            )
        )
    if records and strict:
        _raise_for_warnings(records, loaded)
    try:
        records += _attach_datasets(loaded, datasets, strict)
    except BaseException:
        loaded.__exit__(None, None, None)
        raise
    emit_warnings(records, stacklevel=stacklevel)
    return loaded, others


# ---- writing ----


class DatasetFile(NamedTuple):
    """A dataset file written beside a mesh file: the group and where it went."""

    group: str
    path: Path


@dataclass(frozen=True)
class WriteReport:
    """What :func:`write` wrote: the mesh file and its driver, the dataset
    files beside it (one per group that went there, in group order) and the
    items the target could not hold, and the groups it holds under another name."""

    path: Path
    driver: str
    datasets: tuple[DatasetFile, ...] = ()
    dropped: tuple[str, ...] = ()
    #: Groups written under another name: (name, name in the file).
    renamed: tuple[tuple[str, str], ...] = ()

    @property
    def files(self) -> tuple[Path, ...]:
        """Every file written: the mesh file, then the dataset files."""
        return (self.path, *(entry.path for entry in self.datasets))


def _safe_name(name: str) -> str:
    safe = re.sub(r"[^A-Za-z0-9._-]+", "_", name).strip("._")
    return safe or "group"


def _decoded(metadata: object) -> dict[str, str]:
    if not isinstance(metadata, dict):
        return {}
    return {
        key.decode("utf-8", "surrogateescape"): value.decode("utf-8", "surrogateescape")
        for key, value in metadata.items()
    }


def _describe_group(group: DatasetGroup) -> str:
    kind = "scalar" if group.has_scalar else "vector"
    where = LOCATION_NAMES.get(group.location, "no location")
    steps = group.dataset_count
    return f"dataset group {group.name!r} ({kind} on {where}, {steps} time step{'s' if steps != 1 else ''})"


def _times(group: DatasetGroup) -> list[float]:
    return [group.dataset_time(index) for index in range(group.dataset_count)]


def _lost_metadata(source: PyMesh | DatasetGroup, kept: PyMesh | DatasetGroup) -> list[str]:
    """The metadata keys of `source` whose value the kept file lost or changed."""
    kept_metadata = _decoded(kept.metadata)
    return [key for key, value in _decoded(source.metadata).items() if kept_metadata.get(key) != value]


def _group_losses(source: DatasetGroup, kept: DatasetGroup) -> list[str]:
    name = repr(source.name)
    if source.location != kept.location or source.has_scalar != kept.has_scalar:
        return [f"{_describe_group(source)} as it was (it became {_describe_group(kept)})"]
    losses = []
    if _repeated(source, kept):
        pass  # a one-step group written in every step of the file's time axis
    elif kept.dataset_count != source.dataset_count:
        losses.append(f"{source.dataset_count - kept.dataset_count} time steps of group {name}")
    elif _times(kept) != _times(source):
        losses.append(f"the times of group {name}")
    source_time = reference_time(source)
    if source_time and reference_time(kept) != source_time:
        losses.append(f"the reference time of group {name} ({source_time})")
    losses += [f"the metadata {key!r} of group {name}" for key in _lost_metadata(source, kept)]
    return losses


def _repeated(source: DatasetGroup, kept: DatasetGroup) -> bool:
    """Does `kept` hold the one step of `source` in each of its steps?"""
    if source.dataset_count != 1 or kept.dataset_count <= 1:
        return False
    wanted = source.data(0).tobytes()
    return all(kept.data(index).tobytes() == wanted for index in range(kept.dataset_count))


def _changed_coordinates(source: PyMesh, kept: PyMesh, fields: tuple[str, ...]) -> tuple[int, float]:
    """How many vertices the written file gives back with other `fields`
    (NaN matching NaN), and the largest change among them."""
    source_vertices, kept_vertices = source.vertices, kept.vertices
    if source_vertices is None or kept_vertices is None or len(source_vertices) != len(kept_vertices):
        return 0, 0.0
    changed = np.zeros(len(source_vertices), dtype=bool)
    largest = 0.0
    for field in fields:
        wanted, got = source_vertices[field], kept_vertices[field]
        differs = (wanted != got) & ~(np.isnan(wanted) & np.isnan(got))
        if differs.any():
            changed |= differs
            with np.errstate(invalid="ignore", over="ignore"):
                largest = max(largest, float(np.nanmax(np.abs(wanted[differs] - got[differs]), initial=0.0)))
    return int(np.count_nonzero(changed)), largest


_BED_VARIABLE = "BOTTOM"  # the variable a SELAFIN file holds the vertices' z in


_PRECISION_HINT = "; precision='double' (kivo convert --precision double) keeps them"


def _heights_lost(source: PyMesh, kept: PyMesh, hint: str) -> str | None:
    """What the written file lost of the vertices' z, kept either as z or as the bed variable."""
    heights, _ = _changed_coordinates(source, kept, ("Z",))
    if not heights:
        return None
    bed = next((g for g in kept.groups or [] if g.name == _BED_VARIABLE and g.dataset_count), None)
    if any(group.name == _BED_VARIABLE for group in source.groups or []):
        bed = None  # the bed variable holds that group, not the heights
    if bed is None or bed.location != _lib.DataOnVertices or not bed.has_scalar or source.vertices is None:
        return f"the z coordinate of {heights} of {source.vertex_count} vertices"
    wanted, got = source.vertices["Z"], bed.data(0)["U"]
    if len(got) != len(wanted):
        return f"the z coordinate of {heights} of {source.vertex_count} vertices"
    differs = (wanted != got) & ~(np.isnan(wanted) & np.isnan(got))
    if not differs.any():
        return None
    with np.errstate(invalid="ignore", over="ignore"):
        largest = float(np.nanmax(np.abs(wanted[differs] - got[differs]), initial=0.0))
    return (
        f"the exact z of {int(np.count_nonzero(differs))} of {source.vertex_count} vertices "
        f"(written as the variable {_BED_VARIABLE}, changed by up to {largest:.6g}{hint})"
    )


def _mesh_losses(source: PyMesh, kept: PyMesh, driver: str) -> list[str]:
    losses = []
    for what, count in (("vertices", "vertex_count"), ("faces", "face_count"), ("edges", "edge_count")):
        wanted, got = getattr(source, count), getattr(kept, count)
        if got < wanted:
            losses.append(f"{wanted - got} of {wanted} {what}")
    heights = _heights_lost(source, kept, _PRECISION_HINT if driver == "SELAFIN" else "")
    if heights:
        losses.append(heights)
    rounded, largest = _changed_coordinates(source, kept, ("X", "Y"))
    if rounded:
        hint = _PRECISION_HINT if driver == "SELAFIN" else ""
        losses.append(
            f"the exact x and y of {rounded} of {source.vertex_count} vertices (changed by up to {largest:.6g}{hint})"
        )
    if source.projection and kept.projection != source.projection:
        losses.append(f"the projection ({source.projection})")
    losses += [f"the metadata {key!r}" for key in _lost_metadata(source, kept)]
    return losses


def _same_kind(a: DatasetGroup, b: DatasetGroup) -> bool:
    return (a.location, a.has_scalar) == (b.location, b.has_scalar)


def _renaming(source: DatasetGroup, candidate: DatasetGroup, name_width: int | None) -> str | None:
    """How `candidate` names `source`, when it holds that group under another name."""
    if not _same_kind(source, candidate) or (source.dataset_count and not candidate.dataset_count):
        return None
    if re.fullmatch(re.escape(source.name) + r"_[0-9]+", candidate.name):
        return f"written as {candidate.name!r}"
    if (
        name_width
        and candidate.name
        and len(candidate.name) < len(source.name)
        and source.name.startswith(candidate.name)
    ):
        return f"cut to {name_width} characters: {candidate.name!r}"
    return None


class _Match(NamedTuple):
    source: DatasetGroup
    kept: DatasetGroup | None
    renaming: str | None = None


def _matched_groups(source: PyMesh, kept: PyMesh, name_width: int | None = None) -> list[_Match]:
    """Each group of `source` with the group of `kept` that holds it (or None), in order:
    the same name and kind first, then the same name, then a group under a name the
    file made of it (a repeated name numbered, a long name cut)."""
    available = list(kept.groups or [])
    groups = list(source.groups or [])
    found: list[DatasetGroup | None] = [None] * len(groups)
    renamings: list[str | None] = [None] * len(groups)
    for same_kind in (True, False):
        for index, group in enumerate(groups):
            if found[index] is not None:
                continue
            match = next(
                (c for c in available if c.name == group.name and (not same_kind or _same_kind(c, group))), None
            )
            if match is not None:
                available.remove(match)
                found[index] = match
    for index, group in enumerate(groups):
        if found[index] is None:
            for candidate in available:
                renaming = _renaming(group, candidate, name_width)
                if renaming is not None:
                    available.remove(candidate)
                    found[index], renamings[index] = candidate, renaming
                    break
    return [_Match(group, match, renaming) for group, match, renaming in zip(groups, found, renamings, strict=False)]


def _reload(name: str, driver: str, datasets: Iterable[str] = ()) -> PyMesh:
    mesh, _ = _load(f'{driver}:"{name}"')
    for dataset in datasets:
        with translated():
            mesh.load_datasets(dataset)
    return mesh


def _companion_file(target: bytes, group: DatasetGroup, suffix: str, taken: set[bytes]) -> bytes:
    folder, base = os.path.split(target)
    stem = os.path.splitext(base)[0]
    safe = _safe_name(group.name).encode()
    candidate = os.path.join(folder, stem + b"_" + safe + b"." + suffix.encode())
    number = 2
    while candidate in taken:
        candidate = os.path.join(folder, stem + b"_" + safe + b"_" + str(number).encode() + b"." + suffix.encode())
        number += 1
    taken.add(candidate)
    return candidate


def _write_group(mesh: PyMesh, source: DatasetGroup, file_name: str, driver: DriverInfo) -> None:
    with translated(f"cannot write group {source.name!r}"):
        group = mesh.add_group(
            source.name, location=int(source.location), vector=not source.has_scalar, file=file_name, driver=driver.name
        )
        for index in range(source.dataset_count):
            group.add_data(source.data(index), source.dataset_time(index))
        if reference_time(source):
            group.reference_time = reference_time(source)
        metadata = {key: value for key, value in _decoded(source.metadata).items() if _encodable(key, value)}
        if metadata:
            group.metadata = metadata
        _library.reset_status()
        group.save()


def _encodable(*texts: str) -> bool:
    try:
        for text in texts:
            text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _step(progress: Progress, text: str) -> None:
    if progress is not None:
        progress(text)


# ---- a mesh and its dataset files, written as one set ----
#
# A 2DM mesh and the DAT files beside it are read together: a write killed
# between its files would leave a new mesh beside old values (or the other
# way round) that read without an error. So the set is written whole into a
# hidden folder beside the mesh, ".kivo-new-KEY-PID-N" (KEY a hash of the
# mesh's file name), and committed by one rename of that folder to
# ".kivo-set-KEY"; its files are then moved over their targets one by one and
# the folder removed. Until that rename nothing of the old set was touched
# (the next write of the mesh removes what a writer that died left); after
# it, every read or write of the mesh first moves what the committed folder
# still holds. A read thus sees the whole old set or the whole new one.

_STAGE_NUMBERS = itertools.count()


def _set_key(raw: bytes) -> bytes:
    return hashlib.sha1(os.path.basename(raw)).hexdigest()[:16].encode()


def _committed_set(raw: bytes) -> bytes:
    return os.path.join(os.path.dirname(raw) or b".", b".kivo-set-" + _set_key(raw))


def _destination(target: bytes) -> bytes:
    """The file a write to `target` replaces: a symbolic link keeps its place."""
    return os.path.realpath(target) if os.path.islink(target) else target


def _finish_set(raw: bytes) -> None:
    """Moves the files of a committed set of the mesh `raw` still in its folder over their targets."""
    committed = _committed_set(raw)
    folder = os.path.dirname(raw) or b"."
    for _ in range(100):  # another writer may commit again meanwhile
        try:
            names = os.listdir(committed)
        except OSError:  # none (the usual case), or a folder that cannot be read
            return
        for name in names:
            try:
                os.replace(os.path.join(committed, name), _destination(os.path.join(folder, name)))
            except FileNotFoundError:
                pass  # moved by another process meanwhile
            except OSError as error:
                raise KivoError(
                    KIVO_Status.Err_FailToWriteToDisk,
                    f"cannot finish the interrupted write of {display(raw)}: {error.strerror}",
                ) from None
        try:
            os.rmdir(committed)
            return
        except FileNotFoundError:
            return
        except OSError as error:
            if error.errno != errno.ENOTEMPTY:
                return


def _check_writable(raw: bytes) -> None:
    """Refuses what a write of the library itself would refuse: folders,
    special files and files that are not writable or read-only."""
    destination = _destination(raw)
    try:
        existing = os.stat(destination)
    except FileNotFoundError:
        return
    shown = display(raw)
    if os.path.isdir(destination):
        why = "it is a folder"
    elif not os.path.isfile(destination):
        why = "it is not a regular file"
    elif not os.access(destination, os.W_OK, effective_ids=os.access in os.supports_effective_ids):
        why = os.strerror(errno.EACCES)
    elif existing.st_mode & 0o222 == 0:
        why = "the file is read-only"
    else:
        return
    raise KivoError(KIVO_Status.Err_FailToWriteToDisk, f"cannot write {shown}: {why}")


class _SetWrite:
    """The hidden folder a set is written into, then committed (see above)."""

    def __init__(self, raw: bytes) -> None:
        self.raw = raw
        self.folder = os.path.dirname(raw) or b"."
        _finish_set(raw)
        self._remove_abandoned()
        name = b".kivo-new-%s-%d-%d" % (_set_key(raw), os.getpid(), next(_STAGE_NUMBERS))
        self.stage = os.path.join(self.folder, name)
        try:
            os.mkdir(self.stage, 0o700)
        except OSError as error:
            raise KivoError(
                KIVO_Status.Err_FailToWriteToDisk, f"cannot write {display(raw)}: {error.strerror}"
            ) from None

    def _remove_abandoned(self) -> None:
        prefix = b".kivo-new-" + _set_key(self.raw) + b"-"
        try:
            names = [name for name in os.listdir(self.folder) if name.startswith(prefix)]
        except OSError:
            return
        for name in names:
            pid = name[len(prefix) :].split(b"-")[0]
            if pid.isdigit() and int(pid) != os.getpid() and not _alive(int(pid)):
                shutil.rmtree(os.path.join(self.folder, name), ignore_errors=True)

    def staged(self, target: bytes) -> bytes:
        """Where the file that will replace `target` (beside the mesh) is written."""
        _check_writable(target)
        return os.path.join(self.stage, os.path.basename(target))

    def commit(self) -> None:
        for name in os.listdir(self.stage):
            # The new file takes the permissions of the one it replaces, if there is one.
            with contextlib.suppress(FileNotFoundError):
                os.chmod(
                    os.path.join(self.stage, name),
                    os.stat(_destination(os.path.join(self.folder, name))).st_mode & 0o7777,
                )
        committed = _committed_set(self.raw)
        for _ in range(100):
            try:
                os.rename(self.stage, committed)
                break
            except OSError as error:
                if error.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                    raise KivoError(
                        KIVO_Status.Err_FailToWriteToDisk, f"cannot write {display(self.raw)}: {error.strerror}"
                    ) from None
                _finish_set(self.raw)  # another write's set, committed meanwhile, goes first
        else:
            raise KivoError(KIVO_Status.Err_FailToWriteToDisk, f"cannot write {display(self.raw)}: the set stays busy")
        _finish_set(self.raw)

    def discard(self) -> None:
        shutil.rmtree(self.stage, ignore_errors=True)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


# Names a format keeps only so many characters of.
_NAME_WIDTHS = {"SELAFIN": 16}
_PRECISIONS = ("single", "double")
_PRECISION_KEY = "selafin:precision"


class _KeptFile:
    """The file a write may replace, kept under a hidden second name (a hard link
    beside it) until the write is done: a failed write puts it back, or removes
    the new file where there was none."""

    _numbers = itertools.count()

    def __init__(self, raw: bytes) -> None:
        self.destination = os.path.realpath(raw)
        self.existed = os.path.lexists(self.destination)
        self.backup: bytes | None = None
        if not os.path.isfile(self.destination):
            return
        folder = os.path.dirname(self.destination)
        for _ in range(100):
            candidate = os.path.join(folder, f".kivo-{os.getpid()}-{next(self._numbers)}.kept".encode())
            try:
                os.link(self.destination, candidate)
            except FileExistsError:
                continue
            except OSError:
                return  # no hard links here: the library's own write stays atomic
            self.backup = candidate
            return

    def restore(self) -> None:
        with contextlib.suppress(OSError):
            if self.backup is not None:
                if os.path.exists(self.destination) and os.path.samefile(self.backup, self.destination):
                    os.unlink(self.backup)
                else:
                    os.replace(self.backup, self.destination)
            elif not self.existed and os.path.lexists(self.destination):
                os.unlink(self.destination)

    def release(self) -> None:
        if self.backup is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.backup)


def _split_faces(mesh: PyMesh) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]] | None:
    """The faces with each quadrilateral split into two triangles (0-1-2, 0-2-3), and
    the face each new face comes from; None when the mesh has no quadrilateral."""
    faces = mesh.faces
    if faces is None or not faces.size or not np.any(faces["Vertices"] == 4):
        return None
    names = faces.dtype.names or ()
    table = np.empty((faces.size, len(names)), dtype=np.uint32)
    for column, name in enumerate(names):
        table[:, column] = faces[name]
    quads = table[:, 0] == 4
    counts = np.where(quads, 2, 1)
    owners = np.repeat(np.arange(faces.size), counts)
    rows = table[owners].copy()
    second = np.zeros(owners.size, dtype=bool)
    second[np.cumsum(counts)[quads] - 1] = True
    first = np.zeros(owners.size, dtype=bool)
    first[(np.cumsum(counts) - counts)[quads]] = True
    rows[first | second, 0] = 3
    rows[second, 2], rows[second, 3] = rows[second, 3], rows[second, 4]
    if len(names) > 4:
        rows[first | second, 4:] = 0
    out = np.zeros(owners.size, dtype=faces.dtype)
    for column, name in enumerate(names):
        out[name] = rows[:, column]
    return out, owners


def _prepared(mesh: PyMesh, split_quads: bool, precision: str | None, owned: bool) -> PyMesh:
    """The mesh to hand the writer: `mesh` itself, or a copy in memory with its
    quadrilaterals split or the precision asked for (the caller's mesh stays as it was)."""
    split = _split_faces(mesh) if split_quads else None
    metadata = _decoded(mesh.metadata)
    precise = precision is not None and metadata.get(_PRECISION_KEY) != precision
    if split is None and not precise:
        return mesh
    if split is None and owned:
        with translated("cannot set the precision"):
            mesh.add_metadata(_PRECISION_KEY, precision)
        return mesh
    copy = PyMesh(mesh.driver_name or "PLY")
    with translated("cannot copy the mesh"):
        copy.vertices = mesh.vertices
        if split is not None:
            copy.faces = split[0]
        elif mesh.face_count:
            copy.faces = mesh.faces
        if mesh.edge_count:
            copy.edges = mesh.edges
        if mesh.projection:
            copy.projection = mesh.projection
        if precise:
            metadata[_PRECISION_KEY] = str(precision)
        kept = {key: value for key, value in metadata.items() if _encodable(key, value)}
        if kept:
            copy.metadata = kept
        for group in mesh.groups or []:
            if group.location == _lib.DataOnVolumes:
                continue  # named as left out by the check against the mesh itself
            # Kept in memory (no file): any driver that holds the location will do.
            holder = next(d.name for d in _lib.drivers() if d.write_dataset_capability(group.location))
            added = copy.add_group(
                group.name, location=int(group.location), vector=not group.has_scalar, file="", driver=holder
            )
            for index in range(group.dataset_count):
                values = group.data(index)
                if split is not None and group.location == _lib.DataOnFaces:
                    values = values[split[1]]
                added.add_data(values, group.dataset_time(index))
            if group.reference_time:
                added.reference_time = group.reference_time
            group_metadata = {k: v for k, v in _decoded(group.metadata).items() if _encodable(k, v)}
            if group_metadata:
                added.metadata = group_metadata
            added.save()
    return copy


def _save_mesh(mesh: PyMesh, target: WriteTarget, driver: str, shown: str) -> list[StatusRecord]:
    """Writes the mesh; what the library only warned about (a group the format
    cannot hold, left out) is given back, for the check to name."""
    failure: KivoError | None = None
    with recorded() as records:
        try:
            mesh.save(target.name, _lib.Driver(driver))
        except ValueError as error:
            if not is_warning(_library.last_status_code()):
                failure = error_from_module(error, f"cannot write {shown}")
    if failure is not None:
        if failure.status == KIVO_Status.Err_UnsupportedElement and "quadrilaterals" in failure.message:
            raise KivoError(
                failure.status,
                failure.message + "; split_quads=True (kivo convert --split-quads) writes each as two triangles",
            )
        raise failure
    return [record for record in records if is_warning(record.status)]


def write(
    mesh: PyMesh,
    path: PathLike,
    *,
    driver: str | None = None,
    progress: Progress = None,
    split_quads: bool = False,
    precision: str | None = None,
) -> WriteReport:
    """Write a mesh and its dataset groups to a file of the format its suffix names.

    The driver comes from the suffix through the drivers' filters (or from
    ``driver``). Every group the format can hold goes into the file; for a
    mesh-only format with a companion dataset format (2DM with DAT) each
    other group is written beside it as ``<stem>_<group>.dat``. Whatever the
    target cannot hold (projection, metadata, groups, edges, the z of the
    vertices, ...) is named by one :class:`DataLossWarning` per item, and so
    is a group written under another name (a repeated name numbered, a name
    cut to the length the format keeps).
    ``split_quads=True`` writes each quadrilateral as two triangles (for a
    format of one face shape, SELAFIN); ``precision`` ("single" or "double")
    chooses the reals of a SELAFIN file (single by default, or as the mesh's
    metadata ``selafin:precision`` says). The mesh itself is left as it was.
    ``progress``, when given, is called with a short text before each step.
    A write that fails leaves the file that was there before (or none). A
    mesh and its DAT files take their places as one set: a write that fails
    or is killed leaves the whole old set or the whole new one for :func:`read`.
    """
    return _write(mesh, path, driver, progress, split_quads, precision, owned=False, stacklevel=3)


def _write(
    mesh: PyMesh,
    path: PathLike,
    driver: str | None,
    progress: Progress,
    split_quads: bool,
    precision: str | None,
    owned: bool,
    stacklevel: int,
) -> WriteReport:
    if not isinstance(mesh, PyMesh):
        raise TypeError(f"write() needs a PyMesh, not {type(mesh).__name__}")
    if mesh.vertex_count is None:
        raise KivoError(KIVO_Status.Err_IncompatibleMesh, "the mesh is closed")
    if precision is not None and precision not in _PRECISIONS:
        raise ValueError(f"precision is 'single' or 'double', not {precision!r}")
    raw = file_system_name(path)
    shown = display(raw)
    info = driver_named(driver, saving=True) if driver is not None else driver_for_writing(shown, shown)
    if os.path.isdir(raw):
        raise KivoError(KIVO_Status.Err_FailToWriteToDisk, f"{shown} is a folder")
    _finish_set(raw)  # a set a killed writer committed goes in place before this write
    written_mesh = _prepared(mesh, split_quads, precision, owned)
    # Groups may go beside the mesh: the files are then written as one set,
    # which touches no old file before it is complete.
    companion_format = not info.dataset_locations and dataset_only_drivers()
    set_write = _SetWrite(raw) if companion_format and (mesh.group_count or 0) > 0 else None
    kept_files = [] if set_write is not None else [_KeptFile(raw)]
    try:
        report, renamings = _write_checked(mesh, written_mesh, raw, shown, info, progress, kept_files, set_write)
        if set_write is not None:
            set_write.commit()
    except BaseException:
        if set_write is not None:
            set_write.discard()
        for kept_file in reversed(kept_files):
            kept_file.restore()
        raise
    finally:
        if written_mesh is not mesh:
            written_mesh.__exit__(None, None, None)
    for kept_file in kept_files:
        kept_file.release()
    for item in report.dropped:
        warnings.warn(DataLossWarning(f"{shown} cannot hold {item}: left out"), stacklevel=stacklevel)
    for item in renamings:
        warnings.warn(DataLossWarning(f"{shown} cannot hold the name of {item}"), stacklevel=stacklevel)
    return report


def _write_checked(
    mesh: PyMesh,
    written_mesh: PyMesh,
    raw: bytes,
    shown: str,
    info: DriverInfo,
    progress: Progress,
    kept_files: list[_KeptFile],
    set_write: _SetWrite | None,
) -> tuple[WriteReport, list[str]]:
    written_raw = set_write.staged(raw) if set_write is not None else raw
    target = WriteTarget(written_raw)
    _step(progress, f"writing {shown}")
    try:
        warned = _save_mesh(written_mesh, target, info.name, shown)
        target.finish()
    except BaseException:
        target.discard()
        raise

    _step(progress, f"checking {shown}")
    dropped: list[str] = []
    renamed: list[tuple[str, str, str]] = []
    described: list[tuple[str, str, str]] = []
    companions: list[DatasetFile] = []
    with _reload(library_name(written_raw), info.name) as kept:
        dropped += _mesh_losses(written_mesh, kept, info.name)
        missing = []
        for match in _matched_groups(mesh, kept, _NAME_WIDTHS.get(info.name)):
            if match.kept is None:
                missing.append(match.source)
                continue
            if match.renaming is not None:
                renamed.append((match.source.name, match.kept.name, match.renaming))
                described.append((_describe_group(match.source), match.kept.name, match.renaming))
            dropped += _group_losses(match.source, match.kept)
        companion = next(iter(dataset_only_drivers()), None) if missing and not info.dataset_locations else None
        taken: set[bytes] = set()
        written: list[tuple[DatasetGroup, WriteTarget]] = []
        for source in missing:
            if (
                companion is None
                or source.location
                not in (location for location, name in LOCATION_NAMES.items() if name in companion.dataset_locations)
                or source.dataset_count == 0
            ):
                dropped.append(_describe_group(source))
                continue
            file_raw = _companion_file(raw, source, companion.dataset_suffix, taken)
            if set_write is not None:
                file_target = WriteTarget(set_write.staged(file_raw))
            else:
                kept_files.append(_KeptFile(file_raw))
                file_target = WriteTarget(file_raw)
            _step(progress, f"writing {display(file_raw)}")
            try:
                _write_group(kept, source, file_target.name, companion)
                file_target.finish()
            except BaseException:
                file_target.discard()
                raise
            written.append((source, file_target))
            companions.append(DatasetFile(source.name, as_path(file_raw)))
    if written:
        _step(progress, "checking the dataset files")
        names = [library_name(file_target.raw) for _, file_target in written]
        with _reload(library_name(written_raw), info.name, names) as check:
            by_name: dict[str, DatasetGroup] = {}
            for group in check.groups or []:
                by_name.setdefault(group.name, group)
            for source, _ in written:
                found = by_name.get(source.name)
                dropped += [_describe_group(source)] if found is None else _group_losses(source, found)
    if warned and not dropped and not renamed:
        # What the library warned of and the check did not see is named all the same.
        dropped += [record.message for record in warned]
    report = WriteReport(
        path=as_path(raw),
        driver=info.name,
        datasets=tuple(companions),
        dropped=tuple(dropped),
        renamed=tuple((source, name) for source, name, _ in renamed),
    )
    return report, [f"{what}: {how}" for what, _, how in described]


def convert(
    source: PathLike,
    target: PathLike,
    *,
    datasets: Iterable[PathLike] = (),
    mesh: str | None = None,
    driver: str | None = None,
    progress: Progress = None,
    split_quads: bool = False,
    precision: str | None = None,
) -> WriteReport:
    """Read ``source`` (with its ``datasets``) and write it to ``target``.

    ``mesh`` names one of several meshes of the source (as for :func:`read`);
    one mesh is converted, and each other mesh of the source is named by a
    :class:`DataLossWarning`. ``driver`` names the target's format when its
    suffix does not; the source's format comes from its content.
    ``split_quads`` and ``precision`` as for :func:`write`. Warnings as for
    :func:`read` and :func:`write`.
    """
    _step(progress, f"reading {display(source)}")
    loaded, others = _read(source, datasets, mesh, None, False, stacklevel=3)
    with loaded:
        report = _write(loaded, target, driver, progress, split_quads, precision, owned=True, stacklevel=3)
    shown = display(file_system_name(target))
    left_out = [
        f"the mesh {name!r} of {display(file_system_name(source))} (convert it with mesh={name!r})" for name in others
    ]
    for item in left_out:
        warnings.warn(DataLossWarning(f"{shown} cannot hold {item}: left out"), stacklevel=2)
    return dataclasses.replace(report, dropped=(*report.dropped, *left_out))
