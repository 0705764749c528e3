// The module's process-wide state (see module_state.hpp).
#include "module_state.hpp"

namespace kivopy {

// Holds the module's one ModuleState, built on first use, and empties it for a fresh start: owned
// references are released, while the borrowed namespace pointer is only set to null, before the
// module goes.
ModuleState& moduleState() {
  static ModuleState state;
  return state;
}

namespace {
void clearEnumeration(CachedEnumeration& enumeration) {
  Py_CLEAR(enumeration.type);
  for (int i = 0; i < enumeration.size; ++i) {
    Py_CLEAR(enumeration.members[i]);
    Py_CLEAR(enumeration.names[i]);
  }
  enumeration.size = 0;
}
} // namespace

void clearModuleState() {
  ModuleState& state = moduleState();
  state.namespaceDict = nullptr;
  Py_CLEAR(state.numpy);
  Py_CLEAR(state.arrayType);
  Py_CLEAR(state.lastStatusFunction);
  clearEnumeration(state.statuses);
  clearEnumeration(state.locations);
  Py_CLEAR(state.module);
}

} // namespace kivopy
