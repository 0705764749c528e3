#include "file_io.hpp"

#include "error.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kivo {

namespace {

std::string systemError() { return std::strerror(errno); }

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
} // namespace

// ---- reading: mappings guarded against their file shrinking ----
//
// Reading a page of a mapping past the end of its file raises SIGBUS. The
// handler looks the faulting address up among the guarded mappings; for one
// of ours it maps zero pages over the rest of the mapping, marks it shrunk and
// returns, so the read goes on (on any thread) and the parse ends normally or
// with an error that read() replaces. Other bus errors go to the handler that
// was there before.
namespace {

struct GuardedMapping {
  std::atomic<std::uintptr_t> start{0}; // 0 for a free slot
  std::atomic<std::size_t> size{0};     // whole pages
  std::atomic<bool> shrunk{false};
};

constexpr int guardedMappingCount = 256;
GuardedMapping guardedMappings[guardedMappingCount];
std::mutex guardSlotsMutex;
struct sigaction previousBusAction {};
std::uintptr_t pageSize = 4096; // set before the handler is installed

void handOnBusError(int signal, siginfo_t* info, void* context) {
  // The previous handler takes over: a fault then happens again under it.
  ::sigaction(SIGBUS, &previousBusAction, nullptr);
  if ((previousBusAction.sa_flags & SA_SIGINFO) && previousBusAction.sa_sigaction) {
    previousBusAction.sa_sigaction(signal, info, context);
  } else if (previousBusAction.sa_handler == SIG_IGN || previousBusAction.sa_handler == SIG_DFL) {
    ::signal(SIGBUS, SIG_DFL);
    if (info->si_code <= 0) ::raise(SIGBUS); // sent, not a fault: deliver it again
  } else {
    previousBusAction.sa_handler(signal);
  }
}

void onBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) { // a fault, not a signal sent by a process
    for (GuardedMapping& mapping : guardedMappings) {
      const std::uintptr_t start = mapping.start.load(std::memory_order_acquire);
      const std::size_t size = mapping.size.load(std::memory_order_relaxed);
      if (start == 0 || address < start || address - start >= size) continue;
      const std::uintptr_t page = address & ~(pageSize - 1);
      void* zeros = ::mmap(reinterpret_cast<void*>(page), start + size - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED) break;
      mapping.shrunk.store(true, std::memory_order_relaxed);
      errno = savedErrno;
      return;
    }
  }
  errno = savedErrno;
  handOnBusError(signal, info, context);
}

// Installs the handler the first time, and again whenever something in the
// process (a library that sets every signal back to its default, as some
// embedded applications do) reset SIGBUS to the default or to be ignored
// since. True when ours is the handler the kernel calls now. A handler put in
// front of ours is left alone (it may hand faults on to ours), but a fault
// under it is not ours to recover: faulthandler dumps and raises the signal
// again (which reads as sent, not a fault), a Python handler only sets a flag
// and returns (the read faults again forever). The callers then read the file
// with pread instead of through a mapping.
bool installBusErrorHandler() {
  static std::mutex installing;
  static bool installed = false;
  std::lock_guard lock(installing);
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (installed) {
    struct sigaction current {};
    ::sigaction(SIGBUS, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == onBusError) return true;
    const bool reset =
        !(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN);
    if (!reset) return false;
  }
  pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  ::sigaction(SIGBUS, &action, &previousBusAction);
  installed = true;
  return true;
}

// A free slot for a mapping, -1 when all are taken or another handler is in
// front of ours.
int guardMapping(const void* start, std::size_t size) {
  if (!installBusErrorHandler()) return -1;
  std::lock_guard lock(guardSlotsMutex);
  for (int slot = 0; slot < guardedMappingCount; ++slot) {
    GuardedMapping& mapping = guardedMappings[slot];
    if (mapping.start.load(std::memory_order_relaxed) != 0) continue;
    mapping.size.store(size, std::memory_order_relaxed);
    mapping.shrunk.store(false, std::memory_order_relaxed);
    mapping.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
    return slot;
  }
  return -1;
}

void releaseMapping(int slot) {
  std::lock_guard lock(guardSlotsMutex);
  guardedMappings[slot].start.store(0, std::memory_order_release);
}

// Reads size bytes from the start of a file; false when it holds fewer.
bool readWhole(int fd, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

} // namespace

MappedFile::MappedFile(const std::string& path) : path_(path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(Err_FileNotFound, "cannot open " + path + ": " + systemError());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    fail(Err_FileNotFound, "not a regular file: " + path);
  }
  size_ = static_cast<std::size_t>(info.st_size);
  data_ = "";
  if (size_ == 0) {
    ::close(fd);
    return;
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (size_ + page - 1) / page * page;
  void* view = ::mmap(nullptr, pages, PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    fail(Err_FileNotFound, "cannot map " + path + ": " + systemError());
  }
  guard_ = guardMapping(view, pages);
  if (guard_ >= 0) {
    ::madvise(view, pages, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(view);
    mappedSize_ = pages;
    ::close(fd);
    return;
  }
  // Every guard slot is taken, or another bus-error handler is in front of
  // ours: read a copy, which a shrinking file cannot break.
  ::munmap(view, pages);
  try {
    copy_ = std::make_unique_for_overwrite<char[]>(size_);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const bool whole = readWhole(fd, copy_.get(), size_);
  ::close(fd);
  if (!whole) fail(Err_InvalidData, path + " changed or could not be read while it was read");
  data_ = copy_.get();
}

MappedFile::~MappedFile() {
  if (mappedSize_ == 0) return;
  releaseMapping(guard_);
  ::munmap(const_cast<char*>(data_), mappedSize_);
}

bool MappedFile::keepGuarded() const { return mappedSize_ == 0 || installBusErrorHandler(); }

bool MappedFile::intact() const {
  return guard_ < 0 || !guardedMappings[guard_].shrunk.load(std::memory_order_relaxed);
}

void MappedFile::checkIntact() const {
  if (!intact()) fail(Err_InvalidData, path_ + " became shorter (or unreadable) while it was read");
}

// ---- reading at offsets ----

PositionalFile::PositionalFile(const std::string& path) : path_(path) {
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::optional<FileIdentity> identity;
  struct stat info {};
  if (descriptor_ >= 0 && ::fstat(descriptor_, &info) == 0 && S_ISREG(info.st_mode)) identity = identityOf(descriptor_);
  if (!identity) {
    if (descriptor_ >= 0) ::close(descriptor_);
    fail(Err_FileNotFound, "cannot read " + path);
  }
  identity_ = *identity;
}

PositionalFile::~PositionalFile() { ::close(descriptor_); }

std::string PositionalFile::where(std::uint64_t offset) const {
  return path_ + " byte offset " + std::to_string(offset);
}

void PositionalFile::requireUnchanged(const FileIdentity& loaded) const {
  kivo::requireUnchanged(loaded, path_, descriptor_);
}

void PositionalFile::checkInside(std::uint64_t offset, std::size_t size) const {
  if (offset > identity_.size || size > identity_.size - offset)
    fail(Err_InvalidData, where(offset) + ": " + std::to_string(size) + " bytes asked past the end of the file");
}

void PositionalFile::read(std::uint64_t offset, void* buffer, std::size_t size) const {
  iovec part{buffer, size};
  readScattered(offset, &part, 1);
}

void PositionalFile::readScattered(std::uint64_t offset, iovec* parts, int count) const {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  checkInside(offset, total);
  for (;;) {
    while (count > 0 && parts->iov_len == 0) ++parts, --count;
    if (count == 0) return;
    const ssize_t got = ::preadv(descriptor_, parts, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      fail(Err_InvalidData, where(offset) + ": the file is shorter than when it was opened, or cannot be read");
    offset += static_cast<std::uint64_t>(got);
    for (std::size_t left = static_cast<std::size_t>(got); left > 0 && count > 0;) {
      const std::size_t taken = std::min(left, parts->iov_len);
      parts->iov_base = static_cast<char*>(parts->iov_base) + taken;
      parts->iov_len -= taken;
      left -= taken;
      if (parts->iov_len == 0) ++parts, --count;
    }
  }
}

const unsigned char* FileWindow::view(std::uint64_t offset, std::size_t size) {
  if (offset >= start_ && size <= buffer_.size() && offset - start_ <= buffer_.size() - size)
    return buffer_.data() + (offset - start_);
  const std::uint64_t fileSize = file_.size();
  if (offset > fileSize || size > fileSize - offset)
    fail(Err_InvalidData, file_.where(offset) + ": " + std::to_string(size) + " bytes asked past the end of the file");
  buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size, readAhead_), fileSize - offset)));
  try {
    file_.read(offset, buffer_.data(), buffer_.size());
  } catch (...) {
    buffer_.clear(); // nothing half read is served later
    throw;
  }
  start_ = offset;
  return buffer_.data();
}

MappedWindow::MappedWindow(const PositionalFile& file, std::size_t windowBytes)
    : file_(file), windowBytes_(windowBytes), buffered_(file, windowBytes) {
  installBusErrorHandler();
}

const unsigned char* MappedWindow::move(std::uint64_t offset, std::size_t size) {
  unmap();
  if (buffering_) return buffered_.view(offset, size);
  file_.checkInside(offset, size);
  const std::uint64_t fileSize = file_.size();
  const std::uint64_t pageStart = offset & ~static_cast<std::uint64_t>(pageSize - 1);
  const std::uint64_t end = std::min<std::uint64_t>(fileSize, offset + std::max(size, windowBytes_));
  const std::size_t pages = static_cast<std::size_t>((end - pageStart + pageSize - 1) & ~(pageSize - 1));
  if (size == 0 || pages == 0) return buffered_.view(offset, size);
  void* mapping = ::mmap(nullptr, pages, PROT_READ, MAP_PRIVATE, file_.descriptor_, static_cast<off_t>(pageStart));
  if (mapping == MAP_FAILED) {
    buffering_ = true;
    return buffered_.view(offset, size);
  }
  guard_ = guardMapping(mapping, pages);
  if (guard_ < 0) {
    ::munmap(mapping, pages);
    buffering_ = true;
    return buffered_.view(offset, size);
  }
  mapping_ = mapping;
  mappedSize_ = pages;
  start_ = offset;
  size_ = static_cast<std::size_t>(end - offset);
  data_ = static_cast<const unsigned char*>(mapping) + (offset - pageStart);
  return data_;
}

void MappedWindow::checkIntact() const {
  if (guard_ >= 0 && guardedMappings[guard_].shrunk.load(std::memory_order_relaxed))
    fail(Err_InvalidData, file_.where(start_) + ": the file became shorter (or unreadable) while it was read");
}

void MappedWindow::unmap() {
  if (!mapping_) return;
  releaseMapping(guard_);
  ::munmap(mapping_, mappedSize_);
  mapping_ = nullptr;
  mappedSize_ = 0;
  guard_ = -1;
  data_ = nullptr;
  start_ = 0;
  size_ = 0;
}

void releasePagesRead(const char* begin, const char* end) {
  const auto low = (reinterpret_cast<std::uintptr_t>(begin) + pageSize - 1) & ~(pageSize - 1);
  const auto high = reinterpret_cast<std::uintptr_t>(end) & ~(pageSize - 1);
  if (high <= low) return;
  for (const GuardedMapping& mapping : guardedMappings) {
    const std::uintptr_t start = mapping.start.load(std::memory_order_acquire);
    if (start == 0 || low < start || high > start + mapping.size.load(std::memory_order_relaxed)) continue;
    ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
    return;
  }
}

void ReadWindow::release(const char* position) {
  releasePagesRead(released_, position);
  // The page holding `position` is the next window's first.
  released_ = position - (reinterpret_cast<std::uintptr_t>(position) & (pageSize - 1));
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

namespace {

// The file that writing to `path` would change: symbolic links are followed
// to the file they name, which need not exist yet.
std::string followLinks(const std::string& target) {
  std::string path = target;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<std::size_t>(length) >= link.size())
      fail(Err_FailToWriteToDisk, "cannot follow the link " + path + ": " + systemError());
    link.resize(static_cast<std::size_t>(length));
    path = link.front() == '/' ? link : folderOf(path).append("/").append(link);
  }
  fail(Err_FailToWriteToDisk, "cannot write " + target + ": too many symbolic links");
}

// A hidden name beside the destination that no file has yet, for the new file.
std::string temporaryName(const std::string& destination) {
  static std::atomic<unsigned> sequence{0};
  return folderOf(destination) + "/.kivo-" + std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1)) +
         ".tmp";
}

// The process id in a name temporaryName() made (".kivo-<pid>-<n>.tmp"), 0 for other names.
pid_t writerOfTemporary(std::string_view name) {
  constexpr std::string_view prefix = ".kivo-", suffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return 0;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  long long pid = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == dash) continue;
    if (name[i] < '0' || name[i] > '9') return 0;
    if (i < dash && (pid = pid * 10 + (name[i] - '0')) > 1 << 30) return 0;
  }
  return static_cast<pid_t>(pid);
}

// A process killed between naming its new file and renaming it over the
// target leaves that complete file behind under a hidden name of ours. Such
// files of processes that are gone are removed as the next write into the
// folder starts, so that one outlives a write at most.
void removeLeftTemporaries(const std::string& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    const pid_t writer = writerOfTemporary(entry->d_name);
    if (writer <= 0 || writer == ::getpid()) continue;
    if (::kill(writer, 0) == 0 || errno != ESRCH) continue; // alive, or not ours to tell
    ::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
  }
}

// An unnamed file is given its name through its /proc/self/fd entry.
bool canNameUnnamedFiles() {
  static const bool procMounted = ::access("/proc/self/fd", X_OK) == 0;
  return procMounted;
}

} // namespace

AtomicFile::AtomicFile(const std::string& target, bool named) : target_(target) {
  if (target.empty()) fail(Err_FailToWriteToDisk, "no file name to write to");
  if (target.back() == '/') fail(Err_FailToWriteToDisk, "cannot write " + target + ": it names a folder");
  destination_ = followLinks(target);

  // The new file takes the permissions of the one it replaces, or those the
  // umask gives a new file. What a plain write could not replace is refused
  // here, and so is a file its owner made read-only (which root could write).
  struct stat existing {};
  bool replaces = false;
  if (::stat(destination_.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) fail(Err_FailToWriteToDisk, "cannot write " + target + ": it is a folder");
    if (!S_ISREG(existing.st_mode))
      fail(Err_FailToWriteToDisk, "cannot write " + target + ": it is not a regular file");
    if (::faccessat(AT_FDCWD, destination_.c_str(), W_OK, AT_EACCESS) != 0)
      fail(Err_FailToWriteToDisk, "cannot write " + target + ": " + systemError());
    if ((existing.st_mode & 0222) == 0)
      fail(Err_FailToWriteToDisk, "cannot write " + target + ": the file is read-only");
    replaces = true;
  } else if (errno != ENOENT) {
    fail(Err_FailToWriteToDisk, "cannot write " + target + ": " + systemError());
  }

  const std::string folder = folderOf(destination_);
  removeLeftTemporaries(folder);
#ifdef O_TMPFILE
  if (!named && canNameUnnamedFiles()) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    unnamed_ = fd_ >= 0;
    // Only file systems without unnamed files fall back to a named one.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      fail(Err_FailToWriteToDisk, "cannot write in the folder of " + target + ": " + systemError());
  }
#endif
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = temporaryName(destination_);
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) temporary_ = std::move(name);
    else if (errno != EEXIST || attempt >= 100)
      fail(Err_FailToWriteToDisk, "cannot write in the folder of " + target + ": " + systemError());
  }
  if (replaces) ::fchmod(fd_, existing.st_mode & 07777);
  buffer_.reserve(blockSize + (blockSize >> 4));
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFile::failWrite(const std::string& what) const {
  fail(Err_FailToWriteToDisk, "cannot write " + target_ + ": " + what);
}

void AtomicFile::writeAll(const char* data, std::size_t size) {
  if (fd_ < 0) failWrite("the file is closed");
  while (size > 0) {
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failWrite(systemError());
    }
    if (written == 0) failWrite("nothing could be written");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void AtomicFile::flushBuffer() {
  writeAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

char* AtomicFile::append(std::size_t size) {
  if (buffer_.size() + size > buffer_.capacity()) flushBuffer();
  const std::size_t used = buffer_.size();
  buffer_.resize(used + size);
  return buffer_.data() + used;
}

void AtomicFile::write(const void* data, std::size_t size) {
  if (buffer_.size() + size > blockSize) {
    flushBuffer();
    // A block as large as the buffer goes straight to the file.
    if (size >= blockSize) {
      writeAll(static_cast<const char*>(data), size);
      return;
    }
  }
  buffer_.append(static_cast<const char*>(data), size);
}

// The rename makes the replacement atomic for every reader and against any
// failure of the process; durability across a power loss is left to the file
// system (no fsync), which keeps big writes at disk speed. An unnamed file is
// linked under a hidden name first (a link cannot replace a file), and only
// between that link and the rename can a crash leave a file behind: a complete one.
void AtomicFile::commit() {
  if (committed_) return;
  flushBuffer();
  if (unnamed_) {
    const std::string descriptor = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; temporary_.empty(); ++attempt) {
      std::string name = temporaryName(destination_);
      if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        temporary_ = std::move(name);
      else if (errno != EEXIST || attempt >= 100) failWrite(systemError());
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) failWrite(systemError());
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
    fail(Err_FailToWriteToDisk, "cannot replace " + target_ + ": " + systemError());
  committed_ = true;
}

} // namespace kivo
