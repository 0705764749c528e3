// PyMesh's comparison by geometry and its info() report.
#include "pymesh_type.hpp"

namespace kivo {

PyMethodDef pyMeshReportMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyObject* comparePyMeshes(PyObject*, PyObject*, int) { Py_RETURN_NOTIMPLEMENTED; }

} // namespace kivo
