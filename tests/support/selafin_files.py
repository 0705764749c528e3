"""SELAFIN files built and walked record by record with struct and NumPy, for
tests that need files no peer writes (quads, partitions, broken records) and
an independent reading of every byte."""

import struct

import numpy as np

# The oracle mesh of the generated files: 12 nodes on a 4 x 3 grid, 12
# counter-clockwise triangles (1-based).
GRID_X = np.tile(np.arange(4) * 10.0, 3)
GRID_Y = np.repeat(np.arange(3) * 5.0, 4)
GRID_IKLE = np.array(
    [
        [a, a + 1, a + 5] if k == 0 else [a, a + 5, a + 4]
        for j in range(2)
        for i in range(3)
        for a in [j * 4 + i + 1]
        for k in (0, 1)
    ]
)


def record(payload, endian=">"):
    return struct.pack(endian + "i", len(payload)) + payload + struct.pack(endian + "i", len(payload))


def text(value, width):
    return value.encode("latin-1").ljust(width, b" ")[:width]


def selafin_bytes(
    x,
    y,
    ikle,
    variables=(),
    steps=(),
    *,
    title="kivo test",
    tag=None,
    endian=">",
    real="f",
    iparam=None,
    date=None,
    ipobo=None,
    nbv2=0,
):
    """A whole file. `ikle` is (elements, ndp) 1-based; `variables` are (name, unit);
    `steps` are (seconds, [values per variable]); `iparam` the 10 integers
    (date flag filled in from `date` when None)."""
    x, y = np.asarray(x, float), np.asarray(y, float)
    ikle = np.asarray(ikle, dtype=np.int64).reshape(len(ikle), -1) if len(ikle) else np.zeros((0, 3), np.int64)
    npoin = len(x)
    rs = 4 if real == "f" else 8
    tag = tag if tag is not None else ("SERAFIN " if rs == 4 else "SERAFIND")
    if iparam is None:
        iparam = [1, 0, 0, 0, 0, 0, 0, 0, 0, 1 if date else 0]
    e = endian
    out = record(text(title, 72) + text(tag, 8), e)
    out += record(struct.pack(e + "2i", len(variables) - nbv2, nbv2), e)
    for name, unit in variables:
        out += record(text(name, 16) + text(unit, 16), e)
    out += record(struct.pack(e + "10i", *iparam), e)
    if date:
        out += record(struct.pack(e + "6i", *date), e)
    out += record(struct.pack(e + "4i", len(ikle), npoin, ikle.shape[1], 1), e)
    out += record(ikle.astype(e + "i4").tobytes(), e)
    out += record(np.asarray(ipobo if ipobo is not None else np.zeros(npoin), dtype=e + "i4").tobytes(), e)
    out += record(x.astype(e + "f" + str(rs)).tobytes(), e)
    out += record(y.astype(e + "f" + str(rs)).tobytes(), e)
    for seconds, values in steps:
        out += record(np.array([seconds], dtype=e + "f" + str(rs)).tobytes(), e)
        for v in values:
            out += record(np.asarray(v, dtype=e + "f" + str(rs)).tobytes(), e)
    return out


def walk(data):
    """Every field of a file, read record by record (complete steps only)."""
    e = ">" if struct.unpack(">i", data[:4])[0] == 80 else "<"
    position = 0

    def next_record():
        nonlocal position
        (size,) = struct.unpack_from(e + "i", data, position)
        payload = data[position + 4 : position + 4 + size]
        assert struct.unpack_from(e + "i", data, position + 4 + size)[0] == size
        start = position
        position += size + 8
        return payload, start

    out = {"endian": e}
    title, _ = next_record()
    out["title"], out["tag"] = title[:72], title[72:]
    nbv1, nbv2 = struct.unpack(e + "2i", next_record()[0])
    out["variables"] = [
        (p[:16].decode("latin-1").rstrip(), p[16:].decode("latin-1").rstrip())
        for p in (next_record()[0] for _ in range(nbv1 + nbv2))
    ]
    out["iparam"] = struct.unpack(e + "10i", next_record()[0])
    out["date"] = struct.unpack(e + "6i", next_record()[0]) if out["iparam"][9] else None
    nelem, npoin, ndp, _ = struct.unpack(e + "4i", next_record()[0])
    out["ikle"] = np.frombuffer(next_record()[0], e + "i4").reshape(nelem, ndp)
    out["ipobo"] = np.frombuffer(next_record()[0], e + "i4")
    x, _x_at = next_record()
    rs = len(x) // npoin if npoin else 4
    real = e + ("f4" if rs == 4 else "f8")
    out["real_size"] = rs
    out["x"] = np.frombuffer(x, real)
    out["y"] = np.frombuffer(next_record()[0], real)
    out["header_size"] = position
    out["times"], out["values"] = [], []
    step = 8 + rs + (nbv1 + nbv2) * (8 + npoin * rs)
    while len(data) - position >= step:
        out["times"].append(float(np.frombuffer(next_record()[0], real)[0]))
        out["values"].append([np.frombuffer(next_record()[0], real) for _ in range(nbv1 + nbv2)])
    return out
