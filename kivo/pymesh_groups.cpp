// PyMesh's dataset-group members: groups, group and add_group.
#include "pymesh_type.hpp"

namespace kivo {

PyMethodDef pyMeshGroupMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pyMeshGroupProperties[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace kivo
