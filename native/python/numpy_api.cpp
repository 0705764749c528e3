// Owns NumPy's C-interface table for the whole module.
#define KIVO_NUMPY_API_OWNER
#include "numpy_api.hpp"

namespace kivo {
bool importNumpyCApi() { return _import_array() >= 0; }
} // namespace kivo
