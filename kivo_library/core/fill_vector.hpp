// Vectors for buffers that are filled completely right after they are sized:
// resize() leaves new elements uninitialised instead of zeroing them, which
// would fault every fresh page in on one thread before the fill (resize(n, 0)
// and assign(n, 0) still write zeros where a fill may not cover everything).
// The ways to size a vector for a fill, and the one way to give a vector's
// memory back.
#pragma once

#include "parallel.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo {

// Sanitized builds (tests, fuzzing) mark the elements a resize leaves
// unwritten with a pattern (a huge index, a huge double), so that any value a
// fill missed shows up in what the tests and the fuzz oracles compare.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool markUnfilledElements = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool markUnfilledElements = true;
#else
inline constexpr bool markUnfilledElements = false;
#endif
#else
inline constexpr bool markUnfilledElements = false;
#endif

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
    if constexpr (markUnfilledElements && std::is_trivially_copyable_v<U>)
      std::memset(static_cast<void*>(place), 0x5a, sizeof(U));
  }
  template <typename U, typename... Arguments>
  void construct(U* place, Arguments&&... arguments) {
    ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
  }
};

template <typename T>
using FillVector = std::vector<T, UninitialisedAllocator<T>>;

// Room for `count` elements in all, those there kept. Big buffers ask for
// huge pages first: page faults dominate the cost of filling fresh memory
// otherwise.
template <typename Vector>
void reserveForFill(Vector& vector, std::size_t count) {
  if (count <= vector.capacity()) return;
  vector.reserve(count);
  parallel::adviseHugePages(vector.data(), vector.capacity() * sizeof(typename Vector::value_type));
}

// Sizes a vector that is filled whole right after (its elements before are
// dropped). Only a FillVector leaves the new elements unwritten.
template <typename Vector>
void sizeForFill(Vector& vector, std::size_t count) {
  vector.clear();
  reserveForFill(vector, count);
  vector.resize(count);
}

// Sizes a vector to `count` elements whose new ones, from its old size on,
// are filled right after; room grows by half again at least, so that a
// vector grown a record or a block at a time stays linear.
template <typename Vector>
void growForFill(Vector& vector, std::size_t count) {
  if (count > vector.capacity()) reserveForFill(vector, std::max(count, vector.capacity() + vector.capacity() / 2));
  vector.resize(count);
}

// Empties a vector and gives its memory back: `values = {}` would keep the
// memory, as it assigns an empty initializer list.
template <typename Vector>
void freeStorage(Vector& values) noexcept {
  Vector().swap(values);
}

} // namespace kivo
