"""DatasetGroup: properties from the library, values and volumes through the
native layer, metadata, saving, adding datasets, and the refusals of groups
whose mesh was closed or that were made directly from Python."""

import gc
import math
import sys
import weakref
from collections import OrderedDict

import numpy as np
import pytest

import kivo.libkivopython as lib
from support.group_helpers import (
    VOLUME_COUNTS,
    VOLUME_LEVELS,
    VOLUME_VALUES,
    build_mesh,
    level_counts,
    level_values,
    scalars,
    values_for,
    vectors,
)


def add_volumes(group, time=0.0):
    group.add_volumetric(scalars(VOLUME_VALUES), level_counts(VOLUME_COUNTS), level_values(VOLUME_LEVELS), time)


class TestProperties:
    def test_new_group_in_edit_mode(self, mesh, face_group, tmp_path):
        assert face_group.location is lib.DataOnFaces
        assert (face_group.name, face_group.dataset_count, face_group.driver_name) == ("depth", 2, "PLY")
        assert (face_group.has_scalar, face_group.is_temporal, face_group.edit_mode) == (True, True, True)
        assert face_group.uri == str(tmp_path / "depth.ply")
        assert (face_group.vertex_count, face_group.face_count, face_group.edge_count) == (5, 2, 3)
        assert face_group.level_count == 0 and face_group.reference_time == ""
        assert face_group.minmax == (-2.0, 4.5)
        assert face_group.mesh is mesh and face_group.metadata == {}

    def test_vector_statistics_are_magnitudes(self, mesh):
        group = mesh.add_group("speed", vector=True, file="unused.ply")
        group.add_data(vectors([(3, 4), (0, 1), (0, 0), (6, 8), (1, 0)]))
        assert group.has_scalar is False and group.minmax == (0.0, 10.0)

    def test_properties_are_read_only_and_settable_ones_refuse_deletion(self, face_group):
        with pytest.raises(AttributeError):
            face_group.name = "x"
        for name in ("reference_time", "metadata", "mesh"):
            with pytest.raises(NotImplementedError, match="__del__"):
                delattr(face_group, name)

    def test_reference_time(self, face_group):
        face_group.reference_time = "2024-02-29T12:30:00"
        assert face_group.reference_time == "2024-02-29T12:30:00"
        with pytest.raises(ValueError, match=r"^Err_InvalidData$"):
            face_group.reference_time = "yesterday"
        assert face_group.reference_time == "2024-02-29T12:30:00"
        assert lib.last_status() is lib.Err_InvalidData
        with pytest.raises(
            TypeError, match=r"^Argument 'referenceTimeISO8601' has incorrect type \(expected str, got int\)$"
        ):
            face_group.reference_time = 5
        with pytest.raises(TypeError):
            face_group.reference_time = None

    def test_mesh_setter(self, mesh, face_group):
        with pytest.raises(TypeError, match=r"^Cannot convert int to kivo.libkivopython.PyMesh$"):
            face_group.mesh = 3
        other = type("MeshSubclass", (lib.PyMesh,), {})("PLY")
        face_group.mesh = other
        assert face_group.mesh is other
        face_group.mesh = None
        assert face_group.mesh is None

    def test_group_keeps_its_library_mesh_when_mesh_is_reassigned(self):
        group = build_mesh().add_group("g", file="unused.ply")
        group.mesh = None
        gc.collect()
        group.add_data(values_for(lib.DataOnVertices))
        assert group.data()["U"].tolist() == values_for(lib.DataOnVertices)["U"].tolist()


class TestReading:
    def test_index_defaults_to_the_first_dataset(self, face_group):
        assert face_group.data().tolist() == [(1.5,), (-2.0,)]
        assert face_group.data(index=1).tolist() == [(3.0,), (4.5,)]
        assert face_group.data(1.9).tolist() == [(3.0,), (4.5,)]
        assert [face_group.dataset_time(i) for i in (0, 1)] == [0.25, 1.0]

    def test_value_layouts(self, mesh):
        group = mesh.add_group("v", location=lib.DataOnEdges, vector=True, file="unused.ply")
        group.add_data(vectors([(1, -1), (2, -2), (3, -3)]))
        values = group.data()
        assert values.dtype == np.dtype([("U", "f8"), ("V", "f8")])
        assert values["U"].tolist() == [1, 2, 3] and values["V"].tolist() == [-1, -2, -3]

    def test_empty_dataset_gives_an_empty_array_in_the_value_layout(self):
        group = build_mesh(faces=(), edges=()).add_group("empty", location=lib.DataOnEdges, file="unused.ply")
        group.add_data(scalars([]))
        values = group.data()
        assert values.shape == (0,) and values.dtype == np.dtype([("U", "f8")])

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda g: g.data(7), ValueError, "^Err_IncompatibleDataset$"),
            (lambda g: g.data(-1), ValueError, "^Err_IncompatibleDataset$"),
            (lambda g: g.data("0"), TypeError, "^an integer is required$"),
            (lambda g: g.data(2**31), OverflowError, None),
            (lambda g: g.data(0, 1), TypeError, r"^data\(\) takes at most 1 positional argument \(2 given\)$"),
            (lambda g: g.data(indx=0), TypeError, "unexpected keyword"),
            (
                lambda g: g.dataset_time(),
                TypeError,
                r"^dataset_time\(\) takes exactly 1 positional argument \(0 given\)$",
            ),
            (lambda g: g.dataset_time(index=0), TypeError, "unexpected keyword argument 'index'"),
            (lambda g: g.volumetric(), ValueError, "^Group has no data on volumes$"),
        ],
    )
    def test_refusals(self, face_group, call, error, message):
        with pytest.raises(error, match=message):
            call(face_group)

    def test_time_of_a_missing_dataset_is_what_the_library_answers(self, face_group):
        assert math.isnan(face_group.dataset_time(9))

    def test_volumes(self, volume_group):
        add_volumes(volume_group, 2.0)
        counts, levels, face_to_volume = volume_group.volumetric(index=0)
        assert counts["value"].tolist() == VOLUME_COUNTS and face_to_volume["value"].tolist() == [0, 2]
        assert len(levels) == volume_group.data().size + volume_group.face_count
        with pytest.raises(ValueError, match=r"^Err_IncompatibleDataset$"):
            volume_group.volumetric(1)


class TestMetadata:
    def test_round_trip_as_bytes_in_library_order(self, face_group):
        face_group.metadata = {"b": "2", "a": "1"}
        face_group.add_metadata("b", "3")
        face_group.add_metadata("empty", "")
        assert list(face_group.metadata.items()) == [(b"b", b"3"), (b"a", b"1"), (b"empty", b"")]
        assert face_group.get_metadata("a") == "1"
        assert face_group.get_metadata("empty") == b""
        assert face_group.get_metadata("missing") is None
        face_group.metadata = None
        assert len(face_group.metadata) == 3

    def test_encoding_is_the_callers(self, face_group):
        face_group.add_metadata("clé", "été", encoding="latin-1")
        assert face_group.metadata == {"clé".encode("latin-1"): "été".encode("latin-1")}
        assert face_group.get_metadata("clé", encoding="latin-1") == "été"
        with pytest.raises(UnicodeEncodeError, match=r"'latin-1' codec can't encode character '\\u20ac'"):
            face_group.add_metadata("k", "€", encoding="latin-1")

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda g: setattr(g, "metadata", OrderedDict()), "^Expected dict, got collections.OrderedDict$"),
            (lambda g: setattr(g, "metadata", {"k": 1}), "must be str"),
            (lambda g: g.add_metadata(1, "v"), r"^Argument 'key' has incorrect type \(expected str, got int\)$"),
            (lambda g: g.add_metadata("k", b"v"), r"^Argument 'value' has incorrect type \(expected str, got bytes\)$"),
            (
                lambda g: g.add_metadata("k", "v", 8),
                r"^Argument 'encoding' has incorrect type \(expected str, got int\)$",
            ),
            (lambda g: g.add_metadata("k", "v", None), None),
            (lambda g: g.add_metadata("k"), r"^add_metadata\(\) takes at least 2 positional arguments \(1 given\)$"),
            (lambda g: g.get_metadata(b"k"), r"^Argument 'key' has incorrect type \(expected str, got bytes\)$"),
        ],
    )
    def test_refusals(self, face_group, call, message):
        with pytest.raises(TypeError, match=message):
            call(face_group)


class TestSave:
    def test_save_closes_edit_mode_and_writes_the_file(self, face_group, tmp_path):
        face_group.save()
        assert face_group.edit_mode is False and (tmp_path / "depth.ply").is_file()
        with pytest.raises(ValueError, match=r"^Err_IncompatibleDataset$"):
            face_group.add_data(scalars([1, 2]))
        assert face_group.dataset_count == 2

    def test_save_reports_a_status_left_by_an_earlier_call(self, face_group):
        with pytest.raises(ValueError):
            face_group.reference_time = "not a time"
        with pytest.raises(ValueError, match=r"^Err_InvalidData$"):
            face_group.save()
        assert face_group.edit_mode is False

    def test_write_failure(self, mesh, tmp_path):
        group = mesh.add_group("g", file=str(tmp_path / "missing" / "dir" / "g.ply"))
        group.add_data(values_for(lib.DataOnVertices))
        lib.last_status()
        with pytest.raises(ValueError, match=r"^Err_FailToWriteToDisk$"):
            group.save()
        assert group.data()["U"].tolist() == values_for(lib.DataOnVertices)["U"].tolist()

    def test_a_copied_group_never_rewrites_the_file_of_its_source_mesh(self, mesh, tmp_path):
        source_file = tmp_path / "src.ply"
        mesh.add_metadata("survey", "2024")
        group = mesh.add_group("water depth", location=lib.DataOnFaces, file=str(source_file))
        group.reference_time = "2024-05-01T00:00:00"
        group.add_data(scalars([1.0, 2.0]), 0.0)
        group.save()
        before = source_file.read_bytes()
        source = lib.PyMesh(str(source_file))
        copy = lib.PyMesh("PLY")
        copy.deep_copy(source)
        copy.data_copy(source)
        copied = copy.group("water depth")
        copied.add_data(scalars([5.0, 6.0]), 7.0)
        with pytest.raises(ValueError, match=r"^Err_FailToWriteToDisk$"):
            copied.save()
        assert source_file.read_bytes() == before
        # The data stays in memory, for the copy to be saved where its user says.
        assert copied.edit_mode is False and copied.dataset_count == 2
        copy.save(str(tmp_path / "copy.ply"))
        assert lib.PyMesh(str(tmp_path / "copy.ply")).group("water depth").dataset_count == 2


class TestAddData:
    @pytest.mark.parametrize("location", [lib.DataOnVertices, lib.DataOnFaces, lib.DataOnEdges])
    @pytest.mark.parametrize("vector", [False, True])
    def test_one_record_per_element(self, mesh, location, vector):
        group = mesh.add_group("g", location=location, vector=vector, file="unused.ply")
        values = values_for(location, vector)
        group.add_data(values, time=2.5)
        group.add_data(values)
        assert [group.dataset_time(i) for i in (0, 1)] == [2.5, 0.0]
        assert np.array_equal(group.data(1), values)
        too_long = np.concatenate([values, values[:1]])
        with pytest.raises(ValueError, match=r"^Invalid Dataset$"):
            group.add_data(too_long)
        assert group.dataset_count == 2

    def test_records_are_read_by_stride_and_field_names_do_not_matter(self, mesh):
        group = mesh.add_group("g", file="unused.ply")
        wide = np.array([(float(i), -1.0) for i in range(10)], dtype=[("a", "f8"), ("pad", "f8")])
        group.add_data(wide[["a"]][::2])
        assert group.data()["U"].tolist() == [0.0, 2.0, 4.0, 6.0, 8.0]

    @pytest.mark.parametrize(
        "values, error, message",
        [
            (list(range(5)), TypeError, "^Cannot convert list to numpy.ndarray$"),
            (np.arange(5.0), ValueError, "^Err_UnsupportedElement$"),
            (np.zeros(5, dtype=[("U", "f4")]), ValueError, "^Err_UnsupportedElement$"),
            (np.zeros(5, dtype=[("U", "i8")]), ValueError, "^Err_UnsupportedElement$"),
            (np.zeros(5, dtype=[("U", ">f8" if np.little_endian else "<f8")]), ValueError, "^Err_UnsupportedElement$"),
            (np.zeros(5, dtype=[("U", "f8"), ("V", "f8")]), ValueError, "^Err_UnsupportedElement$"),
            (
                np.zeros(5, dtype={"names": ["U"], "formats": ["f8"], "offsets": [8], "itemsize": 16}),
                ValueError,
                "^Err_UnsupportedElement$",
            ),
            (np.zeros((5, 2), dtype=[("U", "f8")]), None, None),
            (None, TypeError, None),
        ],
    )
    def test_arrays_that_do_not_fit_a_scalar_vertex_group(self, mesh, values, error, message):
        group = mesh.add_group("g", file="unused.ply")
        if error is None:
            group.add_data(values)
            assert group.data().size == 5
            return
        with pytest.raises(error, match=message):
            group.add_data(values)
        assert group.dataset_count == 0

    def test_vector_group_needs_two_fields(self, mesh):
        group = mesh.add_group("g", vector=True, file="unused.ply")
        with pytest.raises(ValueError, match=r"^Err_UnsupportedElement$"):
            group.add_data(values_for(lib.DataOnVertices))

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda g: g.add_data(), r"^add_data\(\) takes at least 1 positional argument \(0 given\)$"),
            (lambda g: g.add_data(1, 2, 3), r"^add_data\(\) takes at most 2 positional arguments \(3 given\)$"),
            (lambda g: g.add_data(values_for(lib.DataOnVertices), "soon"), None),
            (lambda g: g.add_volumetric(1), r"^add_volumetric\(\) takes at least 3 positional arguments \(1 given\)$"),
            (
                lambda g: g.add_volumetric(1, 2, 3, 4, 5),
                r"^add_volumetric\(\) takes at most 4 positional arguments \(5 given\)$",
            ),
        ],
    )
    def test_argument_refusals(self, mesh, call, message):
        with pytest.raises(TypeError, match=message):
            call(mesh.add_group("g", file="unused.ply"))

    def test_time_accepts_numbers_and_float_conversions(self, mesh):
        group = mesh.add_group("g", file="unused.ply")
        group.add_data(values_for(lib.DataOnVertices), 3)
        group.add_data(values_for(lib.DataOnVertices), np.float32(0.5))
        assert [group.dataset_time(i) for i in (0, 1)] == [3.0, 0.5]


class TestAddVolumetric:
    def test_add_data_on_volumes_is_left_to_the_library(self, volume_group):
        with pytest.raises(ValueError, match=r"^Err_IncompatibleDataset$"):
            volume_group.add_data(scalars([1.0] * 17))
        with pytest.raises(TypeError, match=r"numpy.ndarray"):
            volume_group.add_data(None)

    @pytest.mark.parametrize(
        "values, counts, levels, message",
        [
            (VOLUME_VALUES[:2], VOLUME_COUNTS, VOLUME_LEVELS, "^Err_IncompatibleDataset$"),
            (VOLUME_VALUES, VOLUME_COUNTS, VOLUME_LEVELS[:4], "^Err_IncompatibleDataset$"),
            (VOLUME_VALUES, VOLUME_COUNTS[:1], VOLUME_LEVELS, "^Err_IncompatibleDataset$"),
            (VOLUME_VALUES, [2, -1], VOLUME_LEVELS, "^Err_InvalidData$"),
            (VOLUME_VALUES, [2, 2**32 - 1], VOLUME_LEVELS, "^Err_InvalidData$"),  # no int holds it
        ],
    )
    def test_sizes_must_match_the_level_counts(self, volume_group, values, counts, levels, message):
        counts = np.array([(c,) for c in counts], dtype=[("value", "i4" if min(counts) < 0 else "u4")])
        with pytest.raises(ValueError, match=message):
            volume_group.add_volumetric(scalars(values), counts, level_values(levels))
        assert volume_group.dataset_count == 0

    @pytest.mark.parametrize(
        "which, array",
        [
            (0, np.array([1.0, 2.0, 3.0])),
            (1, np.zeros(2, dtype=[("value", "f8")])),
            (1, np.zeros(2, dtype=[("value", "u2")])),
            (2, np.zeros(5, dtype=[("value", "f4")])),
        ],
    )
    def test_record_layouts(self, volume_group, which, array):
        arrays = [scalars(VOLUME_VALUES), level_counts(VOLUME_COUNTS), level_values(VOLUME_LEVELS)]
        arrays[which] = array
        with pytest.raises(ValueError, match=r"^Err_UnsupportedElement$"):
            volume_group.add_volumetric(*arrays)

    @pytest.mark.parametrize("which", [0, 1, 2])
    def test_non_arrays(self, volume_group, which):
        arrays = [scalars(VOLUME_VALUES), level_counts(VOLUME_COUNTS), level_values(VOLUME_LEVELS)]
        arrays[which] = [1, 2]
        with pytest.raises(TypeError, match=r"^Cannot convert list to numpy.ndarray$"):
            volume_group.add_volumetric(*arrays)
        arrays[which] = None
        with pytest.raises(TypeError):
            volume_group.add_volumetric(*arrays)

    def test_keywords_and_signed_level_counts(self, volume_group):
        counts = np.array([(c,) for c in VOLUME_COUNTS], dtype=[("n", "i4")])
        volume_group.add_volumetric(
            level_values=level_values(VOLUME_LEVELS), level_counts=counts, data=scalars(VOLUME_VALUES), time=1.5
        )
        assert volume_group.dataset_time(0) == 1.5 and volume_group.level_count == 2


class TestGroupsWithoutALiveMesh:
    OPERATIONS = {
        "location": lambda g: g.location,
        "name": lambda g: g.name,
        "dataset_count": lambda g: g.dataset_count,
        "driver_name": lambda g: g.driver_name,
        "has_scalar": lambda g: g.has_scalar,
        "is_temporal": lambda g: g.is_temporal,
        "reference_time": lambda g: g.reference_time,
        "level_count": lambda g: g.level_count,
        "minmax": lambda g: g.minmax,
        "metadata": lambda g: g.metadata,
        "vertex_count": lambda g: g.vertex_count,
        "face_count": lambda g: g.face_count,
        "edge_count": lambda g: g.edge_count,
        "edit_mode": lambda g: g.edit_mode,
        "uri": lambda g: g.uri,
        "set reference_time": lambda g: setattr(g, "reference_time", "2020-01-01"),
        "set metadata": lambda g: setattr(g, "metadata", {"k": "v"}),
        "data": lambda g: g.data(),
        "dataset_time": lambda g: g.dataset_time(0),
        "volumetric": lambda g: g.volumetric(),
        "get_metadata": lambda g: g.get_metadata("k"),
        "add_metadata": lambda g: g.add_metadata("k", "v"),
        "save": lambda g: g.save(),
        "add_data": lambda g: g.add_data(scalars([1.0, 2.0])),
        "add_volumetric": lambda g: g.add_volumetric(scalars([1.0]), level_counts([1, 0]), level_values([0, 1, 2])),
    }

    @pytest.mark.parametrize("operation", OPERATIONS)
    def test_after_exit_every_operation_refuses(self, mesh, face_group, operation):
        with mesh:
            pass
        assert face_group.mesh is mesh
        with pytest.raises(ValueError, match=r"^The mesh of this dataset group is closed$"):
            self.OPERATIONS[operation](face_group)
        assert mesh.groups is None and mesh.group(0) is None

    def test_group_made_from_python(self):
        group = lib.DatasetGroup(1, key="ignored")
        assert group.mesh is None and group.location is lib.DataInvalidLocation
        assert (group.name, group.uri, group.dataset_count, group.edit_mode) == ("", "", 0, False)
        assert group.vertex_count == 0 and all(math.isnan(v) for v in group.minmax)
        with pytest.raises(ValueError, match=r"^Invalid Dataset$"):
            group.add_data(scalars([]))
        with pytest.raises(ValueError, match=r"^Err_IncompatibleDatasetGroup$"):
            group.save()
        for operation in ("data", "metadata", "set metadata", "get_metadata", "add_metadata", "add_volumetric"):
            with pytest.raises(ValueError, match=r"^This dataset group has no data"):
                self.OPERATIONS[operation](group)
        with pytest.raises(ValueError, match=r"^Group has no data on volumes$"):
            group.volumetric()


def test_cycles_through_a_group_are_collected(mesh):
    Sub = type("GroupSubclass", (lib.DatasetGroup,), {})
    group = Sub()
    group.itself = group
    group.mesh = mesh
    alive = weakref.ref(group)
    del group
    gc.collect()
    assert alive() is None


def test_without_numpy_c_interface(monkeypatch, face_group, volume_group):
    handed_out_before = face_group.mesh.group(0)
    for name in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
        monkeypatch.setitem(sys.modules, name, None)
    for call in (
        lambda: face_group.data(),
        lambda: volume_group.volumetric(),
        lambda: face_group.add_data(scalars([1.0, 2.0])),
        lambda: volume_group.add_volumetric(scalars([]), level_counts([0, 0]), level_values([0, 0])),
    ):
        with pytest.raises(ValueError, match=r"^Err_FailToWriteToDisk$"):
            call()
    assert face_group.dataset_count == 2
    # A group handed out now has no group handle in its native object.
    handed_out = face_group.mesh.group(0)
    assert handed_out.name == "depth"
    with pytest.raises(ValueError, match=r"^Err_IncompatibleDatasetGroup$"):
        handed_out.add_data(scalars([1.0, 2.0]))
    monkeypatch.undo()
    assert handed_out_before.data(1).tolist() == [(3.0,), (4.5,)]
