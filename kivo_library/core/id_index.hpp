// Ids that files give their records (node and element numbers: sparse, in
// any order, repeats possible) mapped to the positions of their records.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kivo {

// Finds the first record of each id among ids given in record order. Ids
// that count up from the first (the usual numbering) need no table; nearly
// consecutive ones are looked up in a dense table, others in a sorted list.
// Signed ids are keyed by their two's complement, which keeps them distinct.
class IdIndex {
public:
  IdIndex() = default;
  template <typename Ids>
  explicit IdIndex(const Ids& ids) {
    build(ids);
  }

  // `ids`: anything with size() and [] giving integers.
  template <typename Ids>
  void build(const Ids& ids) {
    *this = IdIndex();
    const std::size_t count = ids.size();
    if (count == 0) return;
    auto key = [&](std::size_t i) { return static_cast<std::uint64_t>(ids[i]); };
    const std::uint64_t first = key(0);
    std::size_t run = 1;
    while (run < count && key(run) == first + run) ++run;
    if (run == count && first + (run - 1) >= first) {
      lowest_ = first;
      consecutive_ = run;
      return;
    }
    std::uint64_t low = first, high = first;
    for (std::size_t i = 1; i < count; ++i) {
      low = std::min(low, key(i));
      high = std::max(high, key(i));
    }
    lowest_ = low;
    if (high - low < 2 * static_cast<std::uint64_t>(count) + 1024) {
      dense_.assign(static_cast<std::size_t>(high - low) + 1, -1);
      for (std::size_t i = 0; i < count; ++i) {
        int& slot = dense_[static_cast<std::size_t>(key(i) - lowest_)];
        if (slot < 0) slot = static_cast<int>(i);
        else repeats_.push_back(i);
      }
      return;
    }
    sorted_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) sorted_.emplace_back(key(i), static_cast<int>(i));
    std::sort(sorted_.begin(), sorted_.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (kept > 0 && sorted_[kept - 1].first == sorted_[i].first) {
        repeats_.push_back(static_cast<std::size_t>(sorted_[i].second));
        continue;
      }
      sorted_[kept++] = sorted_[i];
    }
    sorted_.resize(kept);
    sorted_.shrink_to_fit();
    std::sort(repeats_.begin(), repeats_.end());
  }

  // Ids first, first + 1, ... of `count` records, known without listing them.
  void buildCounting(std::uint64_t first, std::size_t count) {
    *this = IdIndex();
    lowest_ = first;
    consecutive_ = count;
  }
  // Do the ids count up from lowest() (position = id - lowest())?
  bool countsUp() const { return consecutive_ > 0; }
  std::uint64_t lowest() const { return lowest_; }
  std::size_t countingLength() const { return consecutive_; }

  // Position of the first record with this id, -1 when there is none.
  template <std::integral Id>
  int find(Id id) const {
    const std::uint64_t key = static_cast<std::uint64_t>(id);
    if (consecutive_ > 0) [[likely]] {
      const std::uint64_t offset = key - lowest_;
      return key >= lowest_ && offset < consecutive_ ? static_cast<int>(offset) : -1;
    }
    if (!dense_.empty()) {
      const std::uint64_t offset = key - lowest_;
      return key >= lowest_ && offset < dense_.size() ? dense_[static_cast<std::size_t>(offset)] : -1;
    }
    return findSorted(key);
  }

  // Positions of the records whose id came earlier, in increasing order.
  const std::vector<std::size_t>& repeatedPositions() const { return repeats_; }
  std::size_t repeatCount() const { return repeats_.size(); }

  // Replaces every position p held by renumbered[p], once records were
  // removed (ids that repeat are never consecutive, so a table is there).
  void renumber(const std::vector<int>& renumbered) {
    for (int& slot : dense_)
      if (slot >= 0) slot = renumbered[static_cast<std::size_t>(slot)];
    for (auto& entry : sorted_) entry.second = renumbered[static_cast<std::size_t>(entry.second)];
  }

private:
  [[gnu::noinline]] int findSorted(std::uint64_t key) const {
    auto found = std::lower_bound(sorted_.begin(), sorted_.end(), std::pair<std::uint64_t, int>(key, INT32_MIN));
    return found != sorted_.end() && found->first == key ? found->second : -1;
  }

  std::uint64_t lowest_ = 0;
  std::size_t consecutive_ = 0; // ids lowest_ .. lowest_ + consecutive_ - 1 in order
  std::vector<int> dense_;
  std::vector<std::pair<std::uint64_t, int>> sorted_;
  std::vector<std::size_t> repeats_;
};

// Drops the vertices of the node records at `repeated` (ascending record
// positions, as repeatedPositions() gives them) from `xyz` (x, y, z per node
// record), keeping the first node of each id; returns the vertex each node
// record became (-1 for the dropped ones).
template <typename Coordinates>
std::vector<int> keepFirstNodes(const std::vector<std::size_t>& repeated, std::size_t nodes, Coordinates& xyz) {
  std::vector<int> vertexOfNode(nodes, -1);
  std::size_t next = 0, kept = 0;
  for (std::size_t node = 0; node < nodes; ++node) {
    if (next < repeated.size() && repeated[next] == node) {
      ++next;
      continue;
    }
    vertexOfNode[node] = static_cast<int>(kept);
    std::copy_n(xyz.data() + 3 * node, 3, xyz.data() + 3 * kept);
    ++kept;
  }
  xyz.resize(3 * kept);
  return vertexOfNode;
}

} // namespace kivo
