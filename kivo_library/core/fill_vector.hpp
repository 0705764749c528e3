// Vectors for buffers that are filled completely right after they are sized:
// resize() leaves new elements uninitialised instead of zeroing them, which
// would fault every fresh page in on one thread before the fill. And the
// one way to give a vector's memory back.
#pragma once

#include "parallel.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kivo {

template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Arguments>
  void construct(U* place, Arguments&&... arguments) {
    ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
  }
};

template <typename T>
using FillVector = std::vector<T, UninitialisedAllocator<T>>;

// Sizes a vector that is filled whole right after (its elements before are
// dropped). Big buffers ask for huge pages first: page faults dominate the
// cost of filling fresh memory otherwise.
template <typename Vector>
void sizeForFill(Vector& vector, std::size_t count) {
  vector.clear();
  vector.reserve(count);
  parallel::adviseHugePages(vector.data(), count * sizeof(typename Vector::value_type));
  vector.resize(count);
}

// Empties a vector and gives its memory back: `values = {}` would keep the
// memory, as it assigns an empty initializer list.
template <typename Vector>
void freeStorage(Vector& values) noexcept {
  Vector().swap(values);
}

} // namespace kivo
