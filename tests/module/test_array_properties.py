"""Arrays of any structure given to the geometry setters and the dataset
adders: random structured dtypes (names, widths, byte orders, padding,
sub-arrays), shapes, strides and values. Each call either succeeds or raises
an exception; none crashes or reads outside the array (run under the address
sanitizer with KIVO_SANITIZE=1 tools/dev-test.sh)."""

import contextlib

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kivo.libkivopython as lib
from support.group_helpers import build_mesh

EXPECTED = (TypeError, ValueError, OverflowError, IndexError)
NAMES = ["X", "Y", "Z", "Vertices", "V0", "V1", "V2", "V3", "START", "END", "U", "V", "value", "x", "other"]

scalar_types = st.one_of(
    hnp.integer_dtypes(endianness="?"),
    hnp.unsigned_integer_dtypes(endianness="?"),
    hnp.floating_dtypes(endianness="?"),
    hnp.complex_number_dtypes(endianness="?"),
    hnp.boolean_dtypes(),
    hnp.byte_string_dtypes(max_len=3),
)


@st.composite
def field_types(draw):
    base = draw(scalar_types)
    if draw(st.integers(0, 5)) == 0:
        return np.dtype((base, (draw(st.integers(1, 3)),)))
    return base


@st.composite
def record_types(draw):
    names = draw(st.lists(st.sampled_from(NAMES), min_size=0, max_size=6, unique=True))
    formats = [draw(field_types()) for _ in names]
    if draw(st.booleans()):
        return np.dtype({"names": names, "formats": formats})
    # Fields at chosen offsets, with padding between and after them.
    offsets, position = [], 0
    for field in formats:
        position += draw(st.integers(0, 5))
        offsets.append(position)
        position += field.itemsize
    return np.dtype(
        {"names": names, "formats": formats, "offsets": offsets, "itemsize": position + draw(st.integers(0, 9))}
    )


@st.composite
def record_arrays(draw):
    """A structured array, or now and then a plain one, seen through a view
    that may be strided, reversed, a subset of its fields or unaligned."""
    dtype = draw(record_types()) if draw(st.integers(0, 9)) else draw(scalar_types)
    shape = draw(
        st.one_of(st.integers(0, 12).map(lambda n: (n,)), hnp.array_shapes(min_dims=0, max_dims=2, max_side=4))
    )
    array = draw(hnp.arrays(dtype, shape))
    view = draw(st.sampled_from(["as is", "strided", "reversed", "fields", "unaligned"]))
    if view == "strided" and array.ndim >= 1:
        return array[::2]
    if view == "reversed" and array.ndim >= 1:
        return array[::-1]
    if view == "fields" and array.dtype.names and len(array.dtype.names) > 1:
        return array[list(array.dtype.names[::2])]
    if view == "unaligned" and array.ndim == 1 and array.dtype.itemsize:
        return unaligned(array)
    return array


def unaligned(array):
    """A copy of a one-dimensional array's records one byte past an aligned address."""
    raw = np.zeros(array.nbytes + 1, np.uint8)
    raw[1:] = np.frombuffer(array.tobytes(), np.uint8)
    return np.frombuffer(raw.data, array.dtype, count=len(array), offset=1)


@st.composite
def viewed(draw, array):
    """The array itself or the same records seen through a strided, reversed or unaligned view."""
    view = draw(st.sampled_from(["as is", "strided", "reversed", "unaligned"]))
    if view == "strided":
        wide = np.zeros(2 * len(array), array.dtype)
        wide[::2] = array
        return wide[::2]
    if view == "reversed":
        return array[::-1].copy()[::-1]
    if view == "unaligned" and array.dtype.itemsize:
        return unaligned(array)
    return array


@st.composite
def fitting_arrays(draw, length, names, formats=("<f8", ">f8", "f4", "i8")):
    """Records with the given field names, about `length` of them, in formats
    and layouts that may or may not be the ones the library reads."""
    length = max(0, length + draw(st.sampled_from([0, 0, 0, -1, 1])))
    fields = [draw(st.sampled_from(formats)) for _ in names]
    padding = draw(st.sampled_from([0, 0, 4]))
    dtype = np.dtype(
        {
            "names": list(names),
            "formats": fields,
            "offsets": [i * (8 + padding) for i in range(len(names))],
            "itemsize": len(names) * (8 + padding),
        }
    )
    array = draw(hnp.arrays(dtype, length))
    return draw(viewed(array))


def attempt(call, *arguments):
    with contextlib.suppress(EXPECTED):
        call(*arguments)


SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@pytest.mark.filterwarnings("ignore:Casting complex values")  # int() of a complex NumPy number
@SETTINGS
@given(array=record_arrays(), property=st.sampled_from(["vertices", "faces", "edges"]))
@example(array=np.zeros(3, []), property="edges")  # no field at all
@example(array=np.zeros(3, []), property="faces")
def test_geometry_setters(array, property):
    mesh = build_mesh(edges=())
    attempt(setattr, mesh, property, array)
    # Whatever was refused, the mesh still answers.
    _ = mesh.vertices, mesh.faces, mesh.edges
    assert mesh.vertex_count >= 0 and mesh.face_count >= 0


@pytest.fixture(scope="module")
def groups(tmp_path_factory):
    folder = tmp_path_factory.mktemp("arrays")
    mesh = build_mesh()
    made = {}
    for location in (lib.DataOnVertices, lib.DataOnFaces, lib.DataOnEdges, lib.DataOnVolumes):
        for vector in (False, True):
            made[location, vector] = mesh.add_group(
                f"g{location}{vector}", location=location, vector=vector, file=str(folder / "groups.ply")
            )
    return mesh, made


VOLUME_FACES = 2


@SETTINGS
@given(data=st.data(), location=st.sampled_from([1, 2, 3, 4]), vector=st.booleans(), fitting=st.booleans())
def test_dataset_adders(groups, data, location, vector, fitting):
    mesh, made = groups
    group = made[location, vector]
    before = group.dataset_count
    names = ["U", "V"] if vector else ["U"]
    if fitting:
        count = {1: mesh.vertex_count, 2: mesh.face_count, 4: mesh.edge_count, 3: 0}[location]
        counts = data.draw(st.lists(st.integers(0, 3), min_size=VOLUME_FACES, max_size=VOLUME_FACES))
        volumes = sum(counts)
        values = data.draw(fitting_arrays(volumes if location == 3 else count, names))
        level_counts = data.draw(
            viewed(
                np.array([(c,) for c in counts], [("value", data.draw(st.sampled_from(["<u4", "<i4", ">i4", "i8"])))])
            )
        )
        level_values = data.draw(fitting_arrays(volumes + VOLUME_FACES, ["value"]))
    else:
        values, level_counts, level_values = (data.draw(record_arrays()) for _ in range(3))
    attempt(group.add_data, values, 1.0)
    attempt(group.add_volumetric, values, level_counts, level_values, 2.0)
    added = group.dataset_count - before
    assert 0 <= added <= 2
    for index in range(before, group.dataset_count):
        attempt(group.data, index)
        if location == lib.DataOnVolumes:
            attempt(group.volumetric, index)
