"""Every driver's write-read round trip: one table, one helper
(support.round_trip.write_read) that compares everything bit for bit."""

import pytest

from support.round_trip import (
    DAT,
    GMSH,
    MESH_2DM,
    PLY,
    SELAFIN,
    UGRID,
    VTK_LEGACY,
    VTU,
    active_flags,
    awkward_names,
    binary_msh,
    double_precision_results,
    dry_faces,
    everything_interleaved,
    geometries_for,
    groups_without_datasets,
    materials,
    mesh_name,
    nothing,
    plain_groups_everywhere,
    plain_vertex_group,
    point_then_cell_groups,
    result_steps,
    single_precision_results,
    steps_in_time_order,
    time_steps,
    times_and_metadata,
    vector_groups,
    volumes,
    write_read,
)

PLY_KINDS = [
    nothing,
    plain_vertex_group,
    plain_groups_everywhere,
    vector_groups,
    time_steps,
    times_and_metadata,
    groups_without_datasets,
    awkward_names,
    active_flags,
    volumes,
    everything_interleaved,
]


def rows(format, kinds, geometries=None):
    return [
        pytest.param(format, geometry, kind, id=f"{format.name}-{geometry}-{kind.__name__}")
        for geometry in geometries or geometries_for(format)
        for kind in kinds
    ]


ROUND_TRIPS = [
    *rows(PLY, PLY_KINDS),
    *rows(MESH_2DM, [nothing, materials, mesh_name]),
    *rows(DAT, [result_steps, dry_faces], ["triangles, quad and edges", "awkward coordinates"]),
    *rows(UGRID, [nothing, plain_groups_everywhere, vector_groups, time_steps, result_steps]),
    *rows(GMSH, [nothing, plain_vertex_group]),
    # An element view without values cannot tell faces from edges: no empty mesh here.
    *rows(
        GMSH,
        [plain_groups_everywhere, vector_groups, steps_in_time_order, binary_msh],
        [name for name in geometries_for(GMSH) if name != "empty"],
    ),
    *rows(SELAFIN, [single_precision_results, double_precision_results]),
    *rows(VTU, [nothing, plain_vertex_group, point_then_cell_groups]),
    *rows(VTK_LEGACY, [nothing, plain_vertex_group, point_then_cell_groups]),
]


@pytest.mark.parametrize("format, geometry, extras", ROUND_TRIPS)
def test_write_read_gives_back_exactly_what_was_written(lib, load, new_mesh, tmp_path, format, geometry, extras):
    write_read(lib, load, new_mesh, tmp_path, format, geometry, extras)
