// Reading whole files as one byte view, and writing files atomically: every
// write goes to a temporary file in the target's folder and is renamed over
// the target only once complete, so a failed save leaves the old file intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kivo {

// A read-only view of a whole file (memory-mapped). Throws kivo::Error
// Err_FileNotFound when the file cannot be opened.
class MappedFile {
public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {data_, size_}; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

bool isRegularFile(const std::string& path);
// The first `limit` bytes of a file ("" when it cannot be read).
std::string readHead(const std::string& path, std::size_t limit = 4096);

// Buffered writer to a temporary file, renamed over `target` by commit().
// Any failure throws kivo::Error Err_FailToWriteToDisk; the destructor removes
// the temporary file unless commit() succeeded.
class AtomicFile {
public:
  explicit AtomicFile(const std::string& target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(const void* data, std::size_t size);
  void write(std::string_view text) { write(text.data(), text.size()); }
  void put(char c);
  void commit();

private:
  void flushBuffer();
  void writeAll(const char* data, std::size_t size);
  std::string target_, temporary_;
  int fd_ = -1;
  std::string buffer_;
  bool committed_ = false;
};

} // namespace kivo
