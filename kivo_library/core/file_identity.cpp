#include "file_identity.hpp"

#include "error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {

namespace {
std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The identity without its content sample.
FileIdentity fromStat(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      nanoseconds(info.st_mtim),
                      nanoseconds(info.st_ctim),
                      0};
}

bool sameMetadata(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedNanoseconds == b.modifiedNanoseconds && a.changedNanoseconds == b.changedNanoseconds;
}

std::optional<FileIdentity> sampled(int descriptor, const struct stat& info) {
  FileIdentity identity = fromStat(info);
  if (S_ISREG(info.st_mode)) identity.content = contentSample(descriptor, identity.size);
  return identity;
}

// Folds bytes into a 64-bit hash: four lanes of 8-byte words, each a
// multiply and a rotate, so that the lanes run side by side (about a quarter
// of a microsecond for the 5 KiB of a sample); one changed bit changes the result.
std::uint64_t fold(std::uint64_t hash, const unsigned char* bytes, std::size_t size) {
  constexpr std::uint64_t prime = 0x9e3779b97f4a7c15ULL;
  auto rotate = [](std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); };
  std::uint64_t lanes[4] = {hash, hash ^ 1, hash ^ 2, hash ^ 3};
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32)
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, bytes + at + 8 * lane, 8);
      lanes[lane] = rotate((lanes[lane] ^ word) * prime, 29);
    }
  std::uint64_t tail = size;
  for (; at < size; ++at) tail = rotate(tail, 8) ^ bytes[at];
  std::uint64_t result = tail * prime;
  for (std::uint64_t lane : lanes) result = rotate((result ^ lane) * prime, 31);
  return result ^ (result >> 32);
}
} // namespace

std::uint64_t contentSample(int descriptor, std::uint64_t size) {
  constexpr std::uint64_t headBytes = 4096, blockBytes = 256;
  if (size == 0) return 0;
  std::array<unsigned char, headBytes> buffer;
  std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ size;
  auto take = [&](std::uint64_t offset, std::uint64_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
      const ssize_t got = ::pread(descriptor, buffer.data() + done, static_cast<std::size_t>(bytes) - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break; // a short read gives another hash: the file is not what it was
      done += static_cast<std::size_t>(got);
    }
    hash = fold(hash ^ offset, buffer.data(), done);
  };
  take(0, std::min(size, headBytes));
  if (size <= headBytes) return hash;
  // The blocks that start at the middle of the file and that end at its end.
  take(size / 2, blockBytes);
  take(size - blockBytes, blockBytes);
  return hash;
}

std::optional<FileIdentity> identityOf(const std::string& path) {
  // Non-blocking: a FIFO's open would wait for a writer.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (descriptor < 0) {
    // A file that cannot be read keeps an identity without a content sample.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return fromStat(info);
  }
  std::optional<FileIdentity> identity;
  if (::fstat(descriptor, &info) == 0) identity = sampled(descriptor, info);
  ::close(descriptor);
  return identity;
}

std::optional<FileIdentity> identityOf(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return std::nullopt;
  return sampled(descriptor, info);
}

// The path's metadata first (one stat, as cheap as before), then the file
// open at `descriptor`, or the path, with its content sampled.
void requireUnchanged(const FileIdentity& scanned, const std::string& path, int descriptor) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail(Err_InvalidData, path + " is gone since it was loaded");
  const FileIdentity now = fromStat(info);
  const char* what = nullptr;
  if (now.inode != scanned.inode || now.device != scanned.device) what = "was replaced by another file";
  else if (now.size != scanned.size) what = "changed size";
  else if (!sameMetadata(now, scanned) || (descriptor >= 0 ? identityOf(descriptor) : identityOf(path)) != scanned)
    what = "was rewritten";
  if (what) fail(Err_InvalidData, path + " " + what + " since it was loaded");
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

} // namespace kivo
