"""Example files bundled with the package: ``kivo.examples.path("estuary.ply")``."""

from __future__ import annotations

from pathlib import Path

__all__ = ["names", "path"]

_FOLDER = Path(__file__).resolve().parent


def names() -> list[str]:
    """The names of the bundled example files."""
    return sorted(entry.name for entry in _FOLDER.iterdir() if entry.is_file() and entry.suffix != ".py")


def path(name: str) -> Path:
    """The path of the bundled example file `name` (FileNotFoundError for another name)."""
    if name not in names():
        raise FileNotFoundError(f"no example named {name!r} (examples: {', '.join(names())})")
    return _FOLDER / name
