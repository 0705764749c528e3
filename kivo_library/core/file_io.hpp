// Reading whole files as one byte view that survives the file shrinking,
// reading pieces of files at given offsets, and writing files atomically: a
// save builds the new file beside the target and puts it in place only once
// complete, so a failed save leaves the old file intact.
#pragma once

#include "file_identity.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

struct iovec;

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
  // True for a mapping, false for a copy of the bytes (all guard slots
  // taken, or another bus-error handler in front of the library's).
  bool mapped() const { return mappedSize_ > 0; }

  // For a mapping held between calls, before a pass over it: puts the guard
  // back if something in the process reset the bus-error signal since the
  // mapping was made. False when another handler was put in front of the
  // guard: the mapping is then not safe to read, and the caller reads a copy.
  bool keepGuarded() const;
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
  std::size_t mappedSize_ = 0;   // whole pages; 0 when not mapped
  int guard_ = -1;               // slot of the mapping in the bus-error guard
  std::unique_ptr<char[]> copy_; // the bytes, when the file could not be guarded
};

// A regular file read at given offsets (pread, never a mapping, which a file
// cut meanwhile would turn into a bus error), for readers that leave values in
// the file and read them later. It remembers what the file was when opened
// (its identity and size): a read outside that size, a read the file cannot
// satisfy any more (it shrank or failed) and a file found changed by
// requireUnchanged() throw kivo::Error Err_InvalidData naming the file and the
// offset. Reads are const and safe from several threads at once.
// Throws Err_FileNotFound when the path names no regular file it can open.
class PositionalFile {
public:
  explicit PositionalFile(const std::string& path);
  ~PositionalFile();
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;

  const std::string& path() const { return path_; }
  // The size when opened.
  std::uint64_t size() const { return identity_.size; }
  const FileIdentity& identity() const { return identity_; }
  // "PATH byte offset N", for messages.
  std::string where(std::uint64_t offset) const;

  // Fails unless the file (by its path, and as opened) is still `loaded`.
  void requireUnchanged(const FileIdentity& loaded) const;
  void requireUnchanged() const { requireUnchanged(identity_); }

  // Fills [buffer, buffer + size) with the bytes from `offset` on.
  void read(std::uint64_t offset, void* buffer, std::size_t size) const;
  // Fills `parts` in turn with the bytes from `offset` on (one preadv when
  // the system gives them all at once); advances the parts it fills.
  void readScattered(std::uint64_t offset, iovec* parts, int count) const;

private:
  friend class MappedWindow;
  void checkInside(std::uint64_t offset, std::size_t size) const;
  std::string path_;
  int descriptor_ = -1;
  FileIdentity identity_;
};

// When a reader that leaves records in a file checks that the file is
// still the one it loaded: as a pass over the records starts, every few
// megabytes of it, and as the pass ends. A file changed during a long read is
// found before the read ends, and no whole pass mixes the bytes of two files.
// The checks throw Err_InvalidData naming the file (requireUnchanged).
class FileCheckSchedule {
public:
  // `loaded`: what the file was at load (by default, what it was when opened).
  explicit FileCheckSchedule(const PositionalFile& file) : FileCheckSchedule(file, file.identity()) {}
  FileCheckSchedule(const PositionalFile& file, const FileIdentity& loaded)
      : check_([&file, loaded] { file.requireUnchanged(loaded); }) {}
  // A file read through another library: `check` throws Err_InvalidData
  // naming it once it is no longer the one loaded.
  explicit FileCheckSchedule(std::function<void()> check) : check_(std::move(check)) {}

  // Before reading `bytes` more of a pass; `passStarts` for its first read.
  void reading(std::uint64_t bytes, bool passStarts) {
    if (passStarts || bytesSinceCheck_ >= bytesPerCheck) {
      check_();
      bytesSinceCheck_ = 0;
    }
    bytesSinceCheck_ += bytes;
  }
  // After the read that ends a pass.
  void passEnded() const { check_(); }

private:
  static constexpr std::uint64_t bytesPerCheck = std::uint64_t{16} << 20;
  std::function<void()> check_;
  std::uint64_t bytesSinceCheck_ = bytesPerCheck;
};

// Small pieces of a PositionalFile, served from one buffer that each miss
// refills with at least `readAhead` bytes from the piece on: for header
// scans that take a few bytes at a time.
class FileWindow {
public:
  explicit FileWindow(const PositionalFile& file, std::size_t readAhead = std::size_t{1} << 16)
      : file_(file), readAhead_(readAhead) {}

  const PositionalFile& file() const { return file_; }
  std::uint64_t size() const { return file_.size(); }
  // The `size` bytes at `offset`, valid until the next call; Err_InvalidData
  // when they do not lie in the file.
  const unsigned char* view(std::uint64_t offset, std::size_t size);

private:
  const PositionalFile& file_;
  std::size_t readAhead_;
  std::vector<unsigned char> buffer_;
  std::uint64_t start_ = 0;
};

// Pieces of a PositionalFile read in place, through a mapping of a window
// of the file around them: no copy out of the page cache, and no system
// call while the pieces stay in the window (its pages are mapped as they
// are first read). The mapping is guarded like a MappedFile's: once the
// file is cut, the bytes past its new end read as zeros and checkIntact()
// fails. Only the window's pages are held, until it moves or release() lets
// it go. When every guard slot is taken, or another bus-error handler is in
// front of the guard as the window moves, the pieces are read into a buffer
// instead, until release().
class MappedWindow {
public:
  MappedWindow(const PositionalFile& file, std::size_t windowBytes);
  ~MappedWindow() { release(); }
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;

  // The `size` bytes at `offset`, valid until the next call or release();
  // Err_InvalidData when they do not lie in the file as opened.
  const unsigned char* view(std::uint64_t offset, std::size_t size) {
    if (offset >= start_ && size <= size_ && offset - start_ <= size_ - size) return data_ + (offset - start_);
    return move(offset, size);
  }
  // Throws Err_InvalidData naming the file when a view since the window
  // moved met the end of a file cut meanwhile (and read zeros there).
  void checkIntact() const;
  // Unmaps the window; the next view maps one again.
  void release() {
    unmap();
    buffering_ = false;
  }

private:
  const unsigned char* move(std::uint64_t offset, std::size_t size);
  void unmap();
  const PositionalFile& file_;
  std::size_t windowBytes_;
  const unsigned char* data_ = nullptr; // the bytes from start_ on
  std::uint64_t start_ = 0;
  std::size_t size_ = 0;
  void* mapping_ = nullptr; // whole pages from a page boundary at or before start_
  std::size_t mappedSize_ = 0;
  int guard_ = -1;
  bool buffering_ = false; // no guard slot was free: views come from the buffer until release()
  FileWindow buffered_;
};

// Lets go of the whole pages of [begin, end) that lie in a mapping made by a
// MappedFile: they leave the process's resident memory and read the same
// afterwards, from the page cache. Any other memory is left as it is.
void releasePagesRead(const char* begin, const char* end);

// Releases the pages of a mapped file that a reader moving forward has
// passed, a window at a time: a text parse then holds about a window of the
// file per thread, not the whole file beside the arrays it fills.
class ReadWindow {
public:
  explicit ReadWindow(const char* begin) : released_(begin) {}
  void passed(const char* position) {
    if (static_cast<std::size_t>(position - released_) >= windowBytes) release(position);
  }
  // Releases everything up to `position`.
  void release(const char* position);

private:
  static constexpr std::size_t windowBytes = std::size_t{1} << 20;
  const char* released_;
};

bool isRegularFile(const std::string& path);
// The first `limit` bytes of a file ("" when it cannot be read).
std::string readHead(const std::string& path, std::size_t limit = 4096);

// The one buffered writer of the library's files. The new file is built
// unnamed in the target's folder (O_TMPFILE) where the file system allows it,
// else under a hidden temporary name, and commit() puts it in place of the
// target in one rename: a failure or a crash before that leaves the old file
// as it was and, for an unnamed file, nothing behind. What a killed writer
// left under a hidden name is removed by the next write into its folder. A symbolic link as the
// target is kept and its file replaced. Any failure throws kivo::Error
// Err_FailToWriteToDisk; a folder, a file that is not writable (or has no
// write permission at all) and a path through a missing folder are refused
// before anything is written.
//
// Writers append text to buffer() and call flushIfFull() after each record,
// ask for room for binary records with append(), or hand whole blocks to write().
class AtomicFile {
public:
  // `named`: build the new file under a hidden name, never unnamed, for
  // libraries that open the file by its path (temporaryPath()).
  explicit AtomicFile(const std::string& target, bool named = false);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Bytes appended here follow everything written before them.
  std::string& buffer() { return buffer_; }
  // Writes the buffer out once it holds a block's worth.
  void flushIfFull() {
    if (buffer_.size() >= blockSize) flushBuffer();
  }
  // Room for `size` bytes at the end of the buffer, for the caller to fill.
  char* append(std::size_t size);
  void write(const void* data, std::size_t size);
  void write(std::string_view text) { write(text.data(), text.size()); }
  void put(char c) {
    buffer_.push_back(c);
    flushIfFull();
  }
  void commit();
  // The hidden name of the file being written ("" for an unnamed file);
  // commit() puts it in place all the same.
  const std::string& temporaryPath() const { return temporary_; }

private:
  static constexpr std::size_t blockSize = std::size_t{1} << 20;
  void flushBuffer();
  void writeAll(const char* data, std::size_t size);
  [[noreturn]] void failWrite(const std::string& what) const;
  std::string target_;      // the name the caller gave
  std::string destination_; // the file replaced: the target, or the file its links lead to
  std::string temporary_;   // the hidden name of the new file, once it has one
  int fd_ = -1;
  bool unnamed_ = false;
  std::string buffer_;
  bool committed_ = false;
};

} // namespace kivo
