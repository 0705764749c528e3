// Values of datasets left in their file, read in ranges for callers that take
// a step a small chunk at a time: each dataset group has one window of
// decoded values, refilled with one read of the file per window, so that
// sequential chunks are each a copy from cache, and nothing of a step's size
// stays behind once its last chunk was handed out.
#pragma once

#include "file_io.hpp"
#include "model.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace kivo {

// Whole pages of their own (huge pages when large), given back to the
// system when the buffer goes: the allocator would keep a freed block of a
// step's size for the process. They are all put in place by one call as the
// buffer is made: a fault per page costs more, and more still when several
// threads fill the buffer and contend.
class PageBuffer {
public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// How a driver reads one dataset's values from its file.
struct ValueRange {
  // Values of elements [first, first + count) of the dataset into `out`
  // (count x components doubles). `startsPass`: the first read of a pass over
  // the dataset, which also checks what frames the values in the file (record
  // markers, step heads). Throws kivo::Error.
  std::function<void(const KIVO_Dataset&, std::size_t first, std::size_t count, double* out, bool startsPass)> read;
  // read() takes only the whole step (a text step is parsed from its start):
  // the step is then held until its last chunk was handed out.
  bool wholeStep = false;
  // Optional, for values stored in plain fixed-size fields: the window then
  // holds elements as stored (`storedBytes` each, laid out as the driver
  // likes), read by readStored, and decode() turns elements [at, at + count)
  // of the `held` it holds straight into the caller's buffer.
  std::size_t storedBytes = 0;
  std::function<void(const KIVO_Dataset&, std::size_t first, std::size_t count, unsigned char* stored, bool startsPass)>
      readStored;
  std::function<void(const unsigned char* stored, std::size_t held, std::size_t at, std::size_t count, double* out)>
      decode;
};

// One group's window. A pass over a dataset starts at its first element, at
// another dataset, or wherever the last read did not leave off; the file is
// checked on the schedule of FileCheckSchedule (the last check comes before
// the dataset's last chunk is handed out), so that no pass mixes two files.
// Reads of several threads take turns.
class ValueWindow {
public:
  // `requireUnchanged` throws Err_InvalidData naming the group's file once it
  // is not the one loaded.
  explicit ValueWindow(std::function<void()> requireUnchanged) : checks_(std::move(requireUnchanged)) {}

  void read(const KIVO_Dataset& dataset, const ValueRange& range, std::size_t first, std::size_t count, double* out);

  static constexpr std::size_t windowBytes = std::size_t{256} << 10;

private:
  void release();
  std::mutex lock_;
  FileCheckSchedule checks_;
  const KIVO_Dataset* dataset_ = nullptr; // whose values the buffer holds; null when none
  std::size_t first_ = 0, count_ = 0;     // the elements held
  std::size_t next_ = 0;                  // where the pass goes on
  PageBuffer buffer_;
};

// Serves the range reads of `dataset` through `window`, the one of its group.
void readValuesThrough(KIVO_Dataset& dataset, std::shared_ptr<ValueWindow> window, ValueRange range);

} // namespace kivo
