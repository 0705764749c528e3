"""The library's drivers as the package uses them: by suffix, by capability, as a table."""

from __future__ import annotations

import fnmatch
import os
from dataclasses import dataclass

from . import libkivopython as _lib
from ._errors import KivoError
from .libkivopython import KIVO_DataLocation, KIVO_Status

LOCATION_NAMES = {
    KIVO_DataLocation.DataOnVertices: "vertices",
    KIVO_DataLocation.DataOnFaces: "faces",
    KIVO_DataLocation.DataOnVolumes: "volumes",
    KIVO_DataLocation.DataOnEdges: "edges",
}


@dataclass(frozen=True)
class DriverInfo:
    """What one driver of the library is and can do."""

    name: str
    long_name: str
    patterns: tuple[str, ...]
    reads_meshes: bool
    writes_meshes: bool
    dataset_locations: tuple[str, ...]
    dataset_suffix: str

    @property
    def suffixes(self) -> tuple[str, ...]:
        """The file suffixes of the filters, with their dot (".2dm")."""
        return tuple(pattern[1:] if pattern.startswith("*.") else pattern for pattern in self.patterns)

    def matches(self, file_name: str) -> bool:
        """Whether a file name matches one of the driver's filters (case-insensitive)."""
        base = os.path.basename(file_name).lower()
        return any(fnmatch.fnmatchcase(base, pattern.lower()) for pattern in self.patterns)


def describe(driver: _lib.Driver) -> DriverInfo:
    """The DriverInfo of a driver of the extension module."""
    return DriverInfo(
        name=driver.name,
        long_name=driver.long_name,
        patterns=tuple(pattern for pattern in driver.filters.split(";;") if pattern),
        reads_meshes=driver.mesh_load_capability,
        writes_meshes=driver.save_mesh_capability,
        dataset_locations=tuple(
            name for location, name in LOCATION_NAMES.items() if driver.write_dataset_capability(location)
        ),
        dataset_suffix=driver.write_datasets_suffix,
    )


def driver_table() -> list[DriverInfo]:
    """Every driver of the library, in registry order."""
    return [describe(driver) for driver in _lib.drivers()]


def readable_names() -> str:
    """The names of the drivers that read meshes, joined by commas."""
    return ", ".join(info.name for info in driver_table() if info.reads_meshes)


def _writable_list() -> str:
    return ", ".join(f"{info.name} ({' '.join(info.suffixes)})" for info in driver_table() if info.writes_meshes)


def driver_named(name: str, *, loading: bool = False, saving: bool = False) -> DriverInfo:
    """The driver of that name (case-insensitive), checked for what it must do."""
    if not isinstance(name, str):
        raise TypeError(f"a driver name must be a str, not {type(name).__name__}")
    for info in driver_table():
        if info.name.lower() == name.lower():
            if loading and not info.reads_meshes:
                raise KivoError(
                    KIVO_Status.Err_MissingDriverCapability,
                    f"{info.name} reads no meshes (readable: {readable_names()})",
                )
            if saving and not info.writes_meshes:
                raise KivoError(
                    KIVO_Status.Err_MissingDriverCapability,
                    f"{info.name} writes no meshes (writable: {_writable_list()})",
                )
            return info
    known = ", ".join(info.name for info in driver_table())
    raise KivoError(KIVO_Status.Err_MissingDriver, f"no driver named {name} (drivers: {known})")


def driver_for_writing(file_name: str, shown: str) -> DriverInfo:
    """The first driver that writes meshes and whose filters match the file's name."""
    matching = [info for info in driver_table() if info.matches(file_name)]
    for info in matching:
        if info.writes_meshes:
            return info
    if matching:
        raise KivoError(
            KIVO_Status.Err_MissingDriverCapability,
            f"{matching[0].name} writes no meshes, so {shown} cannot be written (writable: {_writable_list()})",
        )
    raise KivoError(
        KIVO_Status.Err_UnknownFormat,
        f"no driver writes {shown}: its suffix names no format (writable: {_writable_list()})",
    )


def dataset_only_drivers() -> list[DriverInfo]:
    """Drivers of dataset files that sit beside a mesh file (they read and write no meshes)."""
    return [
        info for info in driver_table() if not info.reads_meshes and not info.writes_meshes and info.dataset_locations
    ]


def markdown_table() -> str:
    """The table of formats, as the README shows it."""
    lines = [
        "| Driver | Format | Suffixes | Reads meshes | Writes meshes | Writes datasets on |",
        "|---|---|---|---|---|---|",
    ]
    for info in driver_table():
        lines.append(
            f"| {info.name} | {info.long_name} | {' '.join(f'`{s}`' for s in info.suffixes)} | "
            f"{'yes' if info.reads_meshes else 'no'} | {'yes' if info.writes_meshes else 'no'} | "
            f"{', '.join(info.dataset_locations) or '-'} |"
        )
    return "\n".join(lines)
