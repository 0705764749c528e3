"""File names for the library.

The extension module takes file names as UTF-8 text. A name that is not
UTF-8 (bytes from a foreign file system, or a str carrying surrogate escapes)
reaches the library through a symbolic link with a UTF-8 name in a private
folder of this process, removed when the interpreter exits.
"""

from __future__ import annotations

import atexit
import itertools
import os
import shutil
import tempfile
import threading
from pathlib import Path
from typing import Union

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_alias_lock = threading.Lock()
_alias_folder: str | None = None
_alias_numbers = itertools.count()


def file_system_name(path: PathLike) -> bytes:
    """The name as the file system sees it; TypeError for what is no path."""
    raw = os.fsencode(os.fspath(path))
    if b"\0" in raw:
        raise ValueError(f"file name with an embedded NUL byte: {raw!r}")
    return raw


def display(path: PathLike) -> str:
    """A printable form of a file name, whatever its bytes."""
    return os.fsdecode(file_system_name(path)).encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def as_path(path: PathLike) -> Path:
    return Path(os.fsdecode(file_system_name(path)))


def _utf8(raw: bytes) -> str | None:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _new_alias(target: bytes, suffix: str) -> str:
    global _alias_folder
    with _alias_lock:
        if _alias_folder is None:
            _alias_folder = tempfile.mkdtemp(prefix="kivo-names-")
            atexit.register(shutil.rmtree, _alias_folder, True)
        alias = os.path.join(_alias_folder, f"{next(_alias_numbers)}{suffix}")
    os.symlink(os.path.abspath(target), alias)
    return alias


def _suffix(raw: bytes) -> str:
    return _utf8(os.path.splitext(raw)[1]) or ""


def library_name(path: PathLike) -> str:
    """A UTF-8 name under which the library finds the file `path` names."""
    raw = file_system_name(path)
    text = _utf8(raw)
    if text is not None:
        return text
    return _new_alias(raw, _suffix(raw))


class WriteTarget:
    """Where the library writes a file the user named.

    `name` is the UTF-8 text to hand the library; `finish()` puts the written
    file in place under the user's name when that name is not UTF-8.
    """

    def __init__(self, path: PathLike) -> None:
        self.raw = file_system_name(path)
        text = _utf8(self.raw)
        self._staged: bytes | None = None
        if text is not None:
            self.name = text
            return
        folder, base = os.path.split(self.raw)
        folder_alias = _new_alias(folder or b".", "")
        base_text = _utf8(base)
        if base_text is not None:
            self.name = os.path.join(folder_alias, base_text)
        else:
            staged = f".kivo-{os.getpid()}-{next(_alias_numbers)}{_suffix(base)}"
            self.name = os.path.join(folder_alias, staged)
            self._staged = os.path.join(folder or b".", staged.encode())

    def finish(self) -> None:
        if self._staged is not None and os.path.exists(self._staged):
            os.replace(self._staged, self.raw)

    def discard(self) -> None:
        if self._staged is not None and os.path.exists(self._staged):
            os.unlink(self._staged)
