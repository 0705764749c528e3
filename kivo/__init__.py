"""Kivo: unstructured meshes and the datasets that live on them, as NumPy arrays."""

__version__ = "0.1.0"
