"""Changes made to a file on disk after a lazy reader has loaded it."""

import os


def rewrite_in_place(path, content):
    """The same bytes count, other values, and a later modification time."""
    before = path.stat().st_mtime_ns
    with open(path, "r+b") as out:
        out.write(content)
    os.utime(path, ns=(before + 10**9, before + 10**9))


def replace_by_rename(path, content):
    """Another file with `content` renamed over `path`."""
    other = path.with_suffix(".new")
    other.write_bytes(content)
    os.replace(other, path)


def rewrite_keeping_times(path, content):
    """The same bytes count, other values, and the access and modification
    times put back to the nanosecond, as cp -p, rsync -a --inplace and tar x do."""
    before = path.stat()
    with open(path, "r+b") as out:
        out.write(content)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
