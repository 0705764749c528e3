#include "file_io.hpp"

#include "error.hpp"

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

AtomicFile::AtomicFile(const std::string& target) : target_(target) {
  if (target.empty()) fail(Err_FailToWriteToDisk, "no file name to write to");
  std::string pattern = folderOf(target) + "/.kivo-XXXXXX";
  std::string name = pattern;
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) fail(Err_FailToWriteToDisk, "cannot write in the folder of " + target + ": " + systemError());
  temporary_ = name;
  ::fchmod(fd_, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  buffer_.reserve(writeBufferSize);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFile::flushBuffer() {
  const char* data = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(Err_FailToWriteToDisk, "cannot write " + target_ + ": " + systemError());
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  buffer_.clear();
}

void AtomicFile::write(const void* data, std::size_t size) {
  if (buffer_.size() + size > writeBufferSize) {
    flushBuffer();
    if (size > writeBufferSize) {
      buffer_.assign(static_cast<const char*>(data), size);
      flushBuffer();
      return;
    }
  }
  buffer_.append(static_cast<const char*>(data), size);
}

void AtomicFile::put(char c) {
  if (buffer_.size() + 1 > writeBufferSize) flushBuffer();
  buffer_.push_back(c);
}

void AtomicFile::commit() {
  flushBuffer();
  if (::close(fd_) != 0) {
    fd_ = -1;
    fail(Err_FailToWriteToDisk, "cannot write " + target_ + ": " + systemError());
  }
  fd_ = -1;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    fail(Err_FailToWriteToDisk, "cannot replace " + target_ + ": " + systemError());
  committed_ = true;
}

} // namespace kivo
