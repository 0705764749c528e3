/*
 * Serves range reads of a dataset from one buffer that the datasets sharing the window take turns
 * in. A read is answered from the elements held, or refills the buffer with the whole step or one
 * window, or, when as large as a window, goes straight to the caller. The position where the last
 * read stopped tells whether a read continues a pass or starts one, and the file checks follow
 * from that.
 */
#include "value_window.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace kivo {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  // mmap refuses a length of zero, so an empty buffer keeps a null pointer, which the destructor
  // skips.
  if (size_ == 0) return;
  void* pages = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(pages);
  parallel::adviseHugePages(data_, size_);
#ifdef MADV_POPULATE_WRITE
  // A kernel without it leaves the pages to be faulted in as they are filled.
  ::madvise(data_, size_, MADV_POPULATE_WRITE);
#endif
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, size_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ValueWindow::release() {
  dataset_ = nullptr;
  first_ = count_ = next_ = 0;
  // A buffer of one window is kept for the next pass: making its pages anew
  // for every step cost more than reading the step. A whole step's goes.
  if (buffer_.size() > windowBytes) buffer_ = PageBuffer();
}

void ValueWindow::read(const KIVO_Dataset& dataset, const ValueRange& range, std::size_t first, std::size_t count,
                       double* out) {
  // Held through the copy too, since another thread's refill would overwrite the buffer being
  // copied from.
  std::lock_guard lock(lock_);
  const std::size_t components = static_cast<std::size_t>(dataset.group->components());
  const std::size_t total = static_cast<std::size_t>(dataset.valueCount);
  const std::size_t valueBytes = components * sizeof(double);
  const bool last = first + count == total;
  try {
    const bool startsPass = first == 0 || dataset_ != &dataset || first != next_;
    const bool held = dataset_ == &dataset && first >= first_ && first + count <= first_ + count_;
    if (held) {
      if (startsPass) checks_.reading(0, true);
    } else if (range.wholeStep) {
      // Zeroes first_, which this branch does not set again, and leaves dataset_ null should the
      // read throw.
      release();
      checks_.reading(total * valueBytes, true);
      // A step no larger than the window kept takes its buffer, as a window does.
      if (buffer_.size() < total * valueBytes) buffer_ = PageBuffer(total * valueBytes);
      range.read(dataset, 0, total, reinterpret_cast<double*>(buffer_.data()), true);
      dataset_ = &dataset;
      count_ = total;
    } else if (count * valueBytes >= windowBytes) {
      // As large as a window: straight into the caller's buffer.
      checks_.reading(count * valueBytes, startsPass);
      range.read(dataset, first, count, out, startsPass);
      if (last) {
        checks_.passEnded();
        release();
      } else {
        next_ = first + count;
      }
      return;
    } else {
      // With one component a value takes 8 bytes, so a window is 32768 elements; kept as stored
      // 4-byte floats, they need a buffer of only 128 KiB.
      const std::size_t perWindow = windowBytes / valueBytes;
      const std::size_t filled = std::min(perWindow, total - first);
      const std::size_t heldBytes = range.decode ? range.storedBytes : valueBytes;
      checks_.reading(filled * heldBytes, startsPass);
      if (!buffer_.data() || buffer_.size() < perWindow * heldBytes) buffer_ = PageBuffer(perWindow * heldBytes);
      dataset_ = nullptr; // until the refill succeeds
      if (range.decode)
        range.readStored(dataset, first, filled, reinterpret_cast<unsigned char*>(buffer_.data()), startsPass);
      else range.read(dataset, first, filled, reinterpret_cast<double*>(buffer_.data()), startsPass);
      dataset_ = &dataset;
      first_ = first;
      count_ = filled;
    }
    if (last) checks_.passEnded();
    // A whole step is held as doubles, so it is copied even if the range has a decoder.
    if (range.decode && !range.wholeStep)
      range.decode(reinterpret_cast<const unsigned char*>(buffer_.data()), count_, first - first_, count, out);
    else std::memcpy(out, buffer_.data() + (first - first_) * valueBytes, count * valueBytes);
    // Only after the copy, as this may unmap the buffer.
    if (last) release();
    else next_ = first + count;
  } catch (...) {
    // A failed read leaves nothing marked as held, so the next one starts a new pass.
    release();
    throw;
  }
}

void readValuesThrough(KIVO_Dataset& dataset, std::shared_ptr<ValueWindow> window, ValueRange range) {
  // Each closure shares ownership of the window, which thus outlives the group's other datasets.
  dataset.readRange = [window = std::move(window),
                       range = std::move(range)](const KIVO_Dataset& source, std::size_t first, std::size_t count,
                                                 double* out) { window->read(source, range, first, count, out); };
}

} // namespace kivo
