// The integer enumerations KIVO_DataLocation and KIVO_Status, built with
// enum.IntEnum, and their members bound as module names.
#include "module_parts.hpp"
#include "module_state.hpp"

#include "kivo.h"

#include <algorithm>
#include <iterator>
#include <span>

namespace kivopy {
namespace {

// Turns two tables of library constants into Python IntEnum classes. For each table the class is
// created and bound in the module, then its members are bound as plain module names, and finally
// the members and their names are cached in the module state, indexed by value. The module object
// and its namespace must therefore exist before createEnumerations runs.
struct Member {
  const char* name;
  int value;
};

// The table order becomes the order in which the enumeration iterates. A member's value also
// serves as its cache index.
constexpr Member dataLocations[] = {
    {"DataInvalidLocation", DataInvalidLocation},
    {"DataOnVertices", DataOnVertices},
    {"DataOnFaces", DataOnFaces},
    {"DataOnVolumes", DataOnVolumes},
    {"DataOnEdges", DataOnEdges},
};

constexpr Member statuses[] = {
    {"No_Err", No_Err},
    {"Err_NotEnoughMemory", Err_NotEnoughMemory},
    {"Err_FileNotFound", Err_FileNotFound},
    {"Err_UnknownFormat", Err_UnknownFormat},
    {"Err_IncompatibleMesh", Err_IncompatibleMesh},
    {"Err_InvalidData", Err_InvalidData},
    {"Err_IncompatibleDataset", Err_IncompatibleDataset},
    {"Err_IncompatibleDatasetGroup", Err_IncompatibleDatasetGroup},
    {"Err_MissingDriver", Err_MissingDriver},
    {"Err_MissingDriverCapability", Err_MissingDriverCapability},
    {"Err_FailToWriteToDisk", Err_FailToWriteToDisk},
    {"Err_UnsupportedElement", Err_UnsupportedElement},
    {"Warn_InvalidElements", Warn_InvalidElements},
    {"Warn_ElementWithInvalidNode", Warn_ElementWithInvalidNode},
    {"Warn_ElementNotUnique", Warn_ElementNotUnique},
    {"Warn_NodeNotUnique", Warn_NodeNotUnique},
    {"Warn_MultipleMeshesInFile", Warn_MultipleMeshesInFile},
};

// Creates the enumeration, binds it and its members in the module, and
// caches its members by value with their names.
void createEnumeration(PyObject* module, PyObject* orderedDict, PyObject* intEnum, const char* name,
                       std::span<const Member> members, CachedEnumeration& cache) {
  PyObject* dict = PyModule_GetDict(module);
  // Collects name to value in table order, the mapping form that IntEnum accepts for its members.
  PyRef pairs = call(orderedDict);
  for (const Member& member : members) {
    PyRef value = fromInt(member.value);
    checkResult(PyObject_SetItem(pairs.get(), check(PyUnicode_FromString(member.name)).get(), value.get()));
  }
  // The module keyword makes the members' repr and pickling name this module.
  PyRef kwargs = check(PyDict_New());
  PyRef moduleNameText = check(PyModule_GetNameObject(module));
  checkResult(PyDict_SetItemString(kwargs.get(), "module", moduleNameText.get()));
  PyRef enumeration = call(intEnum, {check(PyUnicode_FromString(name)).get(), pairs.get()}, kwargs.get());
  checkResult(PyDict_SetItemString(dict, name, enumeration.get()));
  for (const Member& member : members) {
    // The class is read back from the namespace on each turn. The reference is borrowed, and null
    // means that the name is gone.
    PyObject* bound = PyDict_GetItemString(dict, name);
    if (!bound) failFormat(PyExc_NameError, "name '%s' is not defined", name);
    PyRef value = attribute(bound, member.name);
    checkResult(PyDict_SetItemString(dict, member.name, value.get()));
  }
  // The statuses are the longer table, 17 entries against 5, so this one check of the entry count
  // covers both calls.
  static_assert(std::size(statuses) <= CachedEnumeration::capacity);
  replaceReference(cache.type, enumeration.get());
  for (const Member& member : members) {
    PyRef value = attribute(enumeration.get(), member.name);
    // The name comes from the member, not from the table: if two entries shared a value, IntEnum
    // would make the second an alias, and the first name would be cached for both.
    PyRef memberName = attribute(value.get(), "name");
    // The value is the index, so a new constant has to lie between 0 and capacity - 1.
    replaceReference(cache.members[member.value], value.get());
    replaceReference(cache.names[member.value], memberName.get());
    // One past the largest value, not the number of members: values 0, 1 and 4 give a size of 5.
    cache.size = std::max(cache.size, member.value + 1);
  }
}

} // namespace

void createEnumerations(PyObject* module) {
  PyRef orderedDict = importFrom("collections", "OrderedDict");
  PyRef intEnum = importFrom("enum", "IntEnum");
  ModuleState& state = moduleState();
  createEnumeration(module, orderedDict.get(), intEnum.get(), "KIVO_DataLocation", dataLocations, state.locations);
  createEnumeration(module, orderedDict.get(), intEnum.get(), "KIVO_Status", statuses, state.statuses);
}

} // namespace kivopy
