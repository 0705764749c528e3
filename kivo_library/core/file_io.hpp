// Reading whole files as one byte view that survives the file shrinking, and
// writing files atomically: a save builds the new file beside the target and
// puts it in place only once complete, so a failed save leaves the old file intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <memory>
#include <string_view>
#include <type_traits>

namespace kivo {

// A read-only view of a whole file, memory-mapped. Another process may
// shorten the file while it is read: the pages past its new end then read as
// zeros instead of killing the process, and intact() turns false. Parsers run
// through read(), which reports such a file as Err_InvalidData naming it.
// Throws kivo::Error Err_FileNotFound when the file cannot be opened.
class MappedFile {
public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {data_, size_}; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // False once a read found the file shorter than it was when opened.
  bool intact() const;
  // Throws Err_InvalidData naming the file when it shrank while it was read.
  void checkIntact() const;

  // Runs parse(bytes()) and returns its result. When the file shrank
  // meanwhile, Err_InvalidData naming it replaces what the parse returned or
  // threw (its view of the missing bytes was zeros).
  template <typename Parse>
  decltype(auto) read(Parse&& parse) const {
    try {
      if constexpr (std::is_void_v<decltype(parse(bytes()))>) {
        parse(bytes());
        checkIntact();
      } else {
        decltype(auto) result = parse(bytes());
        checkIntact();
        return result;
      }
    } catch (...) {
      checkIntact();
      throw;
    }
  }

private:
  std::string path_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mappedSize_ = 0; // whole pages; 0 when not mapped
  int guard_ = -1;             // slot of the mapping in the bus-error guard
  std::unique_ptr<char[]> copy_; // the bytes, when the file could not be guarded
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
