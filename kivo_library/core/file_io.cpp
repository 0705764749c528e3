#include "file_io.hpp"

#include "error.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {

namespace {
constexpr std::size_t writeBufferSize = 1 << 20;

std::string systemError() { return std::strerror(errno); }

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
} // namespace

MappedFile::MappedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(Err_FileNotFound, "cannot open " + path + ": " + systemError());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    fail(Err_FileNotFound, "not a regular file: " + path);
  }
  size_ = static_cast<std::size_t>(info.st_size);
  if (size_ > 0) {
    void* view = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
      ::close(fd);
      fail(Err_FileNotFound, "cannot map " + path + ": " + systemError());
    }
    ::madvise(view, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(view);
    mapped_ = true;
  } else {
    data_ = "";
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (mapped_) ::munmap(const_cast<char*>(data_), size_);
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string readHead(const std::string& path, std::size_t limit) {
  std::string head;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return head;
  head.resize(limit);
  ssize_t got = ::read(fd, head.data(), limit);
  ::close(fd);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

// Creates a new file beside `target`, with the permissions of the file it will
// replace, or those that the process's umask gives a new file.
AtomicFile::AtomicFile(const std::string& target) : target_(target) {
  if (target.empty()) fail(Err_FailToWriteToDisk, "no file name to write to");
  static std::atomic<unsigned> sequence{0};
  const std::string prefix = folderOf(target) + "/.kivo-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = prefix + std::to_string(sequence.fetch_add(1)) + ".tmp";
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temporary_ = std::move(name);
    } else if (errno != EEXIST || attempt >= 100) {
      fail(Err_FailToWriteToDisk, "cannot write in the folder of " + target + ": " + systemError());
    }
  }
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    ::fchmod(fd_, existing.st_mode & 07777);
  buffer_.reserve(writeBufferSize);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFile::writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(Err_FailToWriteToDisk, "cannot write " + target_ + ": " + systemError());
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void AtomicFile::flushBuffer() {
  writeAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void AtomicFile::write(const void* data, std::size_t size) {
  if (buffer_.size() + size > writeBufferSize) {
    flushBuffer();
    // A block as large as the buffer goes straight to the file.
    if (size >= writeBufferSize) {
      writeAll(static_cast<const char*>(data), size);
      return;
    }
  }
  buffer_.append(static_cast<const char*>(data), size);
}

void AtomicFile::put(char c) {
  if (buffer_.size() + 1 > writeBufferSize) flushBuffer();
  buffer_.push_back(c);
}

// The rename makes the replacement atomic for every reader and against any
// failure of the process; durability across a power loss is left to the file
// system (no fsync), which keeps big writes at disk speed.
void AtomicFile::commit() {
  if (committed_) return;
  if (fd_ < 0) fail(Err_FailToWriteToDisk, "cannot write " + target_ + ": the file is closed");
  flushBuffer();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(Err_FailToWriteToDisk, "cannot write " + target_ + ": " + systemError());
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    fail(Err_FailToWriteToDisk, "cannot replace " + target_ + ": " + systemError());
  committed_ = true;
}

} // namespace kivo
