"""The error model of the package: one exception and two warning categories.

The extension module reports a library failure as ``ValueError`` carrying only
the name of the status; the package layer turns it into :class:`KivoError`
with the status member and the message the library gave with it.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from typing import NamedTuple

from . import _library
from .libkivopython import DatasetGroup, KIVO_Status

__all__ = ["DataLossWarning", "KivoError", "KivoWarning", "last_message"]

_GROUP_ERROR_PREFIX = "Group creation error : "
_FIRST_WARNING = int(KIVO_Status.Warn_InvalidElements)


def last_message() -> str:
    """The message the library gave with its last status ("" when it gave none)."""
    return _library.last_message()


class _StatusReport(Exception):
    """A library status with its message; ``str()`` is ``"Status_Name: message"``.

    Shared by the error and the warning; pickles as (status, message).
    """

    status: KIVO_Status
    message: str

    def __init__(self, status: int, message: str = "") -> None:
        self.status = KIVO_Status(status)
        self.message = message
        super().__init__(f"{self.status.name}: {message}" if message else self.status.name)

    def __reduce__(self) -> tuple[type[_StatusReport], tuple[int, str]]:
        return (type(self), (int(self.status), self.message))


class KivoError(_StatusReport, ValueError):
    """A failure of the library or of the package, with its status and message.

    ``status`` is the :class:`KIVO_Status` member, ``message`` the library's
    text (or the package's own). A subclass of ``ValueError``, so code written
    against the extension module keeps catching it.
    """


class KivoWarning(_StatusReport, UserWarning):
    """A warning of the library (elements dropped, repeated ids, ...) for a mesh that loaded."""


class DataLossWarning(UserWarning):
    """Something the target format cannot hold was left out of a written file, or written under another name."""


class StatusRecord(NamedTuple):
    """One status the library set during a call, with its message."""

    status: KIVO_Status
    message: str


def error_from_module(error: ValueError, context: str = "") -> KivoError:
    """The KivoError for a ValueError of the extension module."""
    if isinstance(error, KivoError):
        return error
    text = str(error.args[0]) if error.args else ""
    if text.startswith(_GROUP_ERROR_PREFIX):
        text = text[len(_GROUP_ERROR_PREFIX) :]
    if text in KIVO_Status.__members__ and text != "No_Err":
        message = last_message()
        return KivoError(KIVO_Status[text], _joined(context, message))
    # One of the module's own refusals ("Invalid Dataset", ...): keep its text.
    status = _library.last_status_code()
    code = status if status in KIVO_Status._value2member_map_ and status != 0 else KIVO_Status.Err_InvalidData
    return KivoError(code, _joined(context, text))


def _joined(context: str, message: str) -> str:
    return f"{context}: {message}" if context and message else context or message


@contextmanager
def translated(context: str = "") -> Iterator[None]:
    """Turns the extension module's ValueErrors into KivoError."""
    try:
        yield
    except KivoError:
        raise
    except ValueError as error:
        raise error_from_module(error, context) from None


@contextmanager
def recorded() -> Iterator[list[StatusRecord]]:
    """Collects every status the library sets inside the block (errors and warnings)."""
    records: list[StatusRecord] = []
    _library.start_recording()
    try:
        yield records
    finally:
        taken, dropped = _library.take_records()
        for _level, status, message in taken:
            if status in KIVO_Status._value2member_map_:
                records.append(StatusRecord(KIVO_Status(status), message))
        if dropped and records:
            last = records[-1]
            records.append(StatusRecord(last.status, f"and {dropped} more like it"))


def reference_time(group: DatasetGroup) -> str:
    """A group's reference time; bytes of the file that are not UTF-8 become U+FFFD."""
    try:
        return group.reference_time
    except UnicodeDecodeError as error:
        return bytes(error.object).decode("utf-8", "replace")


def is_warning(status: int) -> bool:
    return int(status) >= _FIRST_WARNING


def emit_warnings(records: list[StatusRecord], stacklevel: int) -> None:
    for record in records:
        if is_warning(record.status):
            warnings.warn(KivoWarning(record.status, record.message), stacklevel=stacklevel + 1)


# ---- loading a mesh whose load left only warnings ----
#
# PyMesh(uri) raises when the load left any status, warnings included, and the
# mesh is lost. While this thread tolerates warnings, the library records them
# without setting this thread's status, so the load succeeds and the package
# reports them itself.


@contextmanager
def warnings_tolerated() -> Iterator[None]:
    """Inside the block, a library call of this thread that leaves only a warning succeeds."""
    previous = _library.tolerate_warnings(True)
    try:
        yield
    finally:
        _library.tolerate_warnings(previous)
