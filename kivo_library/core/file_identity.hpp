// What a reader that leaves values in a file remembers of that file, so that
// values read later come from the file it scanned: a file rewritten in place,
// cut short, grown or replaced by another (a rename over it) is refused
// instead of giving another file's numbers under the scanned layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  // The status change time: cp -p, rsync and tar put the modification time
  // back after a rewrite, but no user tool can set this one.
  std::int64_t changedNanoseconds = 0;
  // A hash of sampled bytes (contentSample): a rewrite within one tick of the
  // file system's clock can leave both times as they were.
  std::uint64_t content = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file a path names now; nullopt when there is none.
std::optional<FileIdentity> identityOf(const std::string& path);
// The identity of an open file; nullopt when it cannot be queried.
std::optional<FileIdentity> identityOf(int descriptor);

// A hash of the first 4 KiB of an open regular file of `size` bytes and of
// 256 bytes from its middle and before its end; 0 for an empty file.
std::uint64_t contentSample(int descriptor, std::uint64_t size);

// Throws kivo::Error Err_InvalidData naming `path` unless the file at `path`
// (and, when `descriptor` is given, the file open there) is still `scanned`.
void requireUnchanged(const FileIdentity& scanned, const std::string& path, int descriptor = -1);

// Do two paths name one file (same device and inode)?
bool sameFile(const std::string& a, const std::string& b);

} // namespace kivo
