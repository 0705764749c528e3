"""A small, independent MSH writer for the GMSH driver's tests: versions 2.2
and 4.1, ASCII or binary in either byte order, from a plain description of
nodes, elements, physical names and data sections."""

import struct
from dataclasses import dataclass, field

import numpy as np


@dataclass
class Element:
    tag: int
    type: int
    nodes: tuple
    physical: object = 0  # a tag (0: none) or, in 4.1, a tuple of tags
    entity: int = 1


@dataclass
class Data:
    section: str  # "NodeData", "ElementData" or "ElementNodeData"
    name: str
    time: float
    step: int
    components: int
    entries: list  # (tag, values) or, for ElementNodeData, (tag, node count, values)


@dataclass
class Model:
    nodes: list  # (tag, x, y, z)
    elements: list
    names: list = field(default_factory=list)  # (dimension, tag, name)
    data: list = field(default_factory=list)


DIMENSION = {1: 1, 2: 2, 3: 2, 4: 3, 8: 1, 9: 2, 15: 0}

# The example of the format notes: a triangle and a quad with a physical group
# and one scalar step on the nodes (node 9 makes the tags sparse).
EXAMPLE = Model(
    nodes=[(1, 0, 0, 0), (2, 10, 0, 0), (3, 10, 10, 0), (4, 0, 10, 0), (9, 20, 5, 0)],
    elements=[Element(1, 3, (1, 2, 3, 4), 7), Element(2, 2, (2, 9, 3), 7)],
    names=[(2, 7, "floodplain")],
    data=[Data("NodeData", "depth", 0.0, 0, 1, [(1, (0.5,)), (2, (0.7,)), (3, (0.9,)), (4, (0.4,)), (9, (0.1,))])],
)


class _Out:
    def __init__(self, binary, order, size_bytes=8):
        self.parts, self.binary, self.order, self.size_bytes = [], binary, order, size_bytes

    def text(self, text):
        self.parts.append(text.encode())

    def fields(self, kinds, *values):
        """One record: kinds is a string of 's' (size_t), 'i' (int) and 'd' (double)."""
        if self.binary:
            codes = "".join({"s": "Q" if self.size_bytes == 8 else "I", "i": "i", "d": "d"}[k] for k in kinds)
            self.parts.append(struct.pack(self.order + codes, *values))
        else:
            self.text(
                " ".join(repr(float(v)) if k == "d" else str(int(v)) for k, v in zip(kinds, values, strict=True)) + "\n"
            )

    def end(self, name):
        self.text(("\n" if self.binary else "") + f"$End{name}\n")

    def bytes(self):
        return b"".join(self.parts)


def _format(out, version):
    out.text(f"$MeshFormat\n{version} {int(out.binary)} {out.size_bytes}\n")
    if out.binary:
        out.parts.append(struct.pack(out.order + "i", 1))
        out.text("\n")
    out.text("$EndMeshFormat\n")
    return out


def _names(out, model):
    if model.names:
        out.text(f"$PhysicalNames\n{len(model.names)}\n")
        for dimension, tag, name in model.names:
            out.text(f'{dimension} {tag} "{name}"\n')
        out.text("$EndPhysicalNames\n")


def _data(out, model, tag_kind):
    for data in model.data:
        out.text(
            f'${data.section}\n1\n"{data.name}"\n1\n{data.time!r}\n3\n{data.step}\n{data.components}\n'
            f"{len(data.entries)}\n"
        )
        for entry in data.entries:
            if data.section == "ElementNodeData":
                tag, count, values = entry
                out.fields(tag_kind + "i" + "d" * len(values), tag, count, *values)
            else:
                tag, values = entry
                out.fields(tag_kind + "d" * len(values), tag, *values)
        out.end(data.section)


def msh22(model, binary=False, order="<"):
    out = _format(_Out(binary, order), "2.2")
    _names(out, model)
    out.text(f"$Nodes\n{len(model.nodes)}\n")
    for tag, x, y, z in model.nodes:
        out.fields("iddd", tag, x, y, z)
    out.end("Nodes")
    out.text(f"$Elements\n{len(model.elements)}\n")
    for element in model.elements:
        if binary:
            out.fields("iii", element.type, 1, 2)
        values = [element.tag, *(() if binary else (element.type, 2)), element.physical, element.entity, *element.nodes]
        out.fields("i" * len(values), *values)
    out.end("Elements")
    _data(out, model, "i")
    return out.bytes()


def msh41(model, binary=False, order="<", size_bytes=8):
    out = _format(_Out(binary, order, size_bytes), "4.1")
    _names(out, model)
    entities = {}
    for element in model.elements:
        entities.setdefault((DIMENSION[element.type], element.entity), element.physical)
    counts = [sum(1 for d, _ in entities if d == dimension) for dimension in range(4)]
    out.text("$Entities\n")
    out.fields("ssss", *counts)
    for (dimension, tag), physical in sorted(entities.items()):
        physicals = list(physical) if isinstance(physical, tuple) else [physical] if physical else []
        if dimension == 0:
            out.fields("iddds" + "i" * len(physicals), tag, 0, 0, 0, len(physicals), *physicals)
        else:
            out.fields("idddddds" + "i" * len(physicals) + "s", tag, 0, 0, 0, 1, 1, 0, len(physicals), *physicals, 0)
    out.end("Entities")
    tags = [node[0] for node in model.nodes]
    out.text("$Nodes\n")
    out.fields("ssss", 1 if tags else 0, len(tags), min(tags, default=0), max(tags, default=0))
    if tags:
        out.fields("iiis", 2, 1, 0, len(tags))
        for tag in tags:
            out.fields("s", tag)
        for _, x, y, z in model.nodes:
            out.fields("ddd", x, y, z)
    out.end("Nodes")
    blocks = []
    for element in model.elements:
        key = (DIMENSION[element.type], element.entity, element.type)
        if not blocks or blocks[-1][0] != key:
            blocks.append((key, []))
        blocks[-1][1].append(element)
    element_tags = [element.tag for element in model.elements]
    out.text("$Elements\n")
    out.fields("ssss", len(blocks), len(element_tags), min(element_tags, default=0), max(element_tags, default=0))
    for (dimension, entity, type_), elements in blocks:
        out.fields("iiis", dimension, entity, type_, len(elements))
        for element in elements:
            out.fields("s" * (1 + len(element.nodes)), element.tag, *element.nodes)
    out.end("Elements")
    _data(out, model, "i")
    return out.bytes()


def msh41_arrays(xyz, blocks, order="<", size_bytes=8):
    """Binary MSH 4.1 written from arrays, for meshes too big to describe
    element by element: nodes tagged 1, 2, ... in one block, and `blocks` of
    (entity, element type, first element tag, node tags (n, nodes)) on
    surfaces without physical groups."""
    out = _format(_Out(True, order, size_bytes), "4.1")
    size = f"{order}u{size_bytes}"
    entities = sorted({entity for entity, *_ in blocks})
    out.text("$Entities\n")
    out.fields("ssss", 0, 0, len(entities), 0)
    for tag in entities:
        out.fields("iddddddss", tag, 0, 0, 0, 1, 1, 0, 0, 0)
    out.end("Entities")
    out.text("$Nodes\n")
    out.fields("ssss", 1, len(xyz), 1, len(xyz))
    out.fields("iiis", 2, entities[0], 0, len(xyz))
    out.parts.append(np.arange(1, len(xyz) + 1).astype(size).tobytes())
    out.parts.append(np.ascontiguousarray(xyz, dtype=f"{order}f8").tobytes())
    out.end("Nodes")
    firsts = [first for _, _, first, _ in blocks]
    lasts = [first + len(nodes) - 1 for _, _, first, nodes in blocks]
    out.text("$Elements\n")
    out.fields("ssss", len(blocks), sum(len(nodes) for *_, nodes in blocks), min(firsts), max(lasts))
    for entity, type_, first, nodes in blocks:
        out.fields("iiis", 2, entity, type_, len(nodes))
        tags = np.arange(first, first + len(nodes))[:, None]
        out.parts.append(np.hstack([tags, nodes]).astype(size).tobytes())
    out.end("Elements")
    return out.bytes()


ENCODINGS = {
    "2.2 ascii": lambda model: msh22(model),
    "2.2 binary little-endian": lambda model: msh22(model, True, "<"),
    "2.2 binary big-endian": lambda model: msh22(model, True, ">"),
    "4.1 ascii": lambda model: msh41(model),
    "4.1 binary little-endian": lambda model: msh41(model, True, "<"),
    "4.1 binary big-endian": lambda model: msh41(model, True, ">"),
    "4.1 binary 4-byte size_t": lambda model: msh41(model, True, "<", 4),
}
