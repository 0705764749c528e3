// Owns NumPy's C-interface table for the whole module.
#define KIVOPY_NUMPY_API_OWNER
#include "numpy_api.hpp"

namespace kivopy {
bool importNumpyCApi() { return _import_array() >= 0; }
} // namespace kivopy
