"""The gmsh Python API as an independent reader and writer of MSH files, and
Kivo meshes described the same way, so that the two can be compared without
relying on tags (Kivo numbers vertices and faces by position)."""

import math
from contextlib import contextmanager

import numpy as np

from support.core_helpers import dataset_values, read_edges, read_faces, read_vertices

# Element types gmsh reports, by dimension of what Kivo keeps: lines and faces
# with the number of corner nodes.
LINE_TYPES = {1: 2, 8: 2, 26: 2, 27: 2, 28: 2}
FACE_TYPES = {2: 3, 3: 4, 9: 3, 10: 4, 16: 4, 20: 3, 21: 3}


@contextmanager
def session():
    import gmsh

    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    try:
        yield gmsh
    finally:
        gmsh.finalize()


def _key(points):
    """An element by the coordinates of its corners, starting at the smallest
    corner, in file order (so orientation counts)."""
    points = [tuple(p) for p in points]
    start = points.index(min(points))
    return tuple(points[start:] + points[:start])


def _number(value):
    return None if math.isnan(value) else value


def read_with_gmsh(path):
    """Vertices (sorted), faces and edges (sorted keys), physical tags by
    element key, and views: name -> list of (time, {entity key: values})."""
    with session() as gmsh:
        gmsh.open(str(path))
        tags, xyz, _ = gmsh.model.mesh.getNodes()
        xyz = xyz.reshape(-1, 3)
        where = {int(t): tuple(p) for t, p in zip(tags, xyz, strict=True)}
        elements = {}
        for types, kinds in ((LINE_TYPES, "edges"), (FACE_TYPES, "faces")):
            for element_type, corners in types.items():
                element_tags, node_tags = gmsh.model.mesh.getElementsByType(element_type)
                if len(element_tags) == 0:
                    continue
                per = len(node_tags) // len(element_tags)
                for tag, nodes in zip(element_tags, np.asarray(node_tags).reshape(-1, per), strict=True):
                    elements[int(tag)] = (kinds, _key([where[int(n)] for n in nodes[:corners]]))
        physical = {}
        for dimension, tag in gmsh.model.getPhysicalGroups():
            if dimension not in (1, 2):
                continue
            for entity in gmsh.model.getEntitiesForPhysicalGroup(dimension, tag):
                for element_tags in gmsh.model.mesh.getElements(dimension, entity)[1]:
                    for element in element_tags:
                        if int(element) in elements:
                            physical.setdefault(elements[int(element)][1], int(tag))
        names = {(d, t): gmsh.model.getPhysicalName(d, t) for d, t in gmsh.model.getPhysicalGroups()}
        views = {}
        for view in gmsh.view.getTags():
            index = gmsh.view.getIndex(view)
            name = gmsh.option.getString(f"View[{index}].Name")
            steps = []
            for step in range(int(gmsh.option.getNumber(f"View[{index}].NbTimeStep"))):
                data_type, entity_tags, data, time, components = gmsh.view.getModelData(view, step)
                values = {}
                for tag, row in zip(entity_tags, data, strict=True):
                    row = tuple(float(v) for v in row)[:2] if components == 3 else (float(row[0]),)
                    key = where[int(tag)] if data_type == "NodeData" else elements[int(tag)][1]
                    values[key] = row
                steps.append((float(time), values))
            views.setdefault(name, []).extend(steps)
    return {
        "vertices": sorted(where.values()),
        "faces": sorted(key for kind, key in elements.values() if kind == "faces"),
        "edges": sorted(key for kind, key in elements.values() if kind == "edges"),
        "physical": physical,
        "names": names,
        "views": views,
    }


def read_with_kivo(lib, mesh):
    """The same description of a loaded Kivo mesh."""
    xyz = read_vertices(lib, mesh)[0]
    points = [tuple(p) for p in xyz]
    faces = [_key([points[i] for i in face]) for face in read_faces(lib, mesh)[0]]
    edges = [_key([points[a], points[b]]) for a, b in read_edges(lib, mesh)[0]]
    keys = {1: points, 2: faces, 4: edges}
    physical, names, views = {}, {}, {}
    for g in range(lib.KIVO_M_datasetGroupCount(mesh)):
        group = lib.KIVO_M_datasetGroup(mesh, g)
        name = lib.KIVO_G_name(group).decode()
        location = lib.KIVO_G_dataLocation(group)
        width = 1 if lib.KIVO_G_hasScalarData(group) else 2
        steps = []
        for d in range(lib.KIVO_G_datasetCount(group)):
            dataset = lib.KIVO_G_dataset(group, d)
            rows = dataset_values(lib, dataset).reshape(-1, width)
            steps.append(
                (
                    lib.KIVO_D_time(dataset),
                    {key: tuple(row) for key, row in zip(keys[location], rows, strict=True) if not np.isnan(row).all()},
                )
            )
        if name == "Physical":
            for key, (value,) in steps[0][1].items():
                physical[key] = int(value)
            dimension = 2 if location == 2 else 1
            for i in range(lib.KIVO_G_metadataCount(group)):
                names[dimension, int(lib.KIVO_G_metadataKey(group, i))] = lib.KIVO_G_metadataValue(group, i).decode()
            continue
        views.setdefault(name, []).extend(steps)
    return {
        "vertices": sorted(points),
        "faces": sorted(faces),
        "edges": sorted(edges),
        "physical": physical,
        "names": names,
        "views": views,
    }


def build_and_write(path, version, binary):
    """A model made and meshed by gmsh (triangles, quads, boundary lines,
    physical groups, node views of several steps, an element view) written
    in the given version and encoding."""
    with session() as gmsh:
        gmsh.model.add("channel")
        geo = gmsh.model.geo
        points = [geo.addPoint(x, y, 0, 0.3) for x, y in [(0, 0), (1, 0), (2, 0), (2, 1), (1, 1), (0, 1)]]
        lines = [geo.addLine(points[i], points[(i + 1) % 6]) for i in range(6)]
        middle = geo.addLine(points[1], points[4])
        left = geo.addPlaneSurface([geo.addCurveLoop([lines[0], middle, lines[4], lines[5]])])
        right = geo.addPlaneSurface([geo.addCurveLoop([lines[1], lines[2], lines[3], -middle])])
        geo.synchronize()
        gmsh.model.mesh.setRecombine(2, right)
        gmsh.model.addPhysicalGroup(1, [lines[5]], 21, name="inflow")
        gmsh.model.addPhysicalGroup(2, [left], 11, name="left bank")
        gmsh.model.addPhysicalGroup(2, [right], 12, name="right bank")
        gmsh.model.mesh.generate(2)
        tags, xyz, _ = gmsh.model.mesh.getNodes()
        x, y = xyz[0::3], xyz[1::3]
        depth = gmsh.view.add("depth")
        for step, time in enumerate([0.0, 0.25, 1.75]):
            gmsh.view.addModelData(
                depth,
                step,
                "channel",
                "NodeData",
                tags.tolist(),
                (x + 10 * step + y / 3).reshape(-1, 1).tolist(),
                time=time,
                numComponents=1,
            )
        velocity = gmsh.view.add("velocity")
        for step, time in enumerate([0.0, 0.25]):
            values = np.stack([np.full_like(x, step + 0.5), -y, np.zeros_like(x)], axis=1)
            gmsh.view.addModelData(
                velocity, step, "channel", "NodeData", tags.tolist(), values.tolist(), time=time, numComponents=3
            )
        element_tags = np.concatenate(gmsh.model.mesh.getElements(2)[1])
        manning = gmsh.view.add("manning")
        gmsh.view.addModelData(
            manning,
            0,
            "channel",
            "ElementData",
            element_tags.tolist(),
            [[0.02 + 0.001 * (i % 7)] for i in range(len(element_tags))],
            time=0.0,
            numComponents=1,
        )
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.option.setNumber("Mesh.Binary", int(binary))
        gmsh.option.setNumber("PostProcessing.Binary", int(binary))
        gmsh.option.setNumber("PostProcessing.SaveMesh", 0)
        gmsh.write(str(path))
        for view in (depth, velocity, manning):
            gmsh.view.write(view, str(path), append=True)
