// PyMesh's save, deep_copy and data_copy.
#include "pymesh_type.hpp"

namespace kivo {

PyMethodDef pyMeshSaveMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

} // namespace kivo
