"""Fixtures of the package layer's tests: small files and meshes."""

import pytest

import kivo

# A square of two triangles; the third element names node 9, which is missing.
BAD_ELEMENT_2DM = """MESH2D
ND 1 0 0 0
ND 2 1 0 0
ND 3 1 1 0
ND 4 0 1 0
E3T 1 1 2 3 1
E3T 2 1 3 4 1
E3T 3 1 3 9 1
"""


@pytest.fixture
def estuary():
    """The bundled example mesh, read."""
    with kivo.read(kivo.examples.path("estuary.ply")) as mesh:
        yield mesh


@pytest.fixture
def bad_element_file(tmp_path):
    path = tmp_path / "bad.2dm"
    path.write_text(BAD_ELEMENT_2DM)
    return path
