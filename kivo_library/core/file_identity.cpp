/*
 * Reduces stat metadata to a comparable value and checks a path, and optionally an open
 * descriptor, against one taken earlier; file contents are not read.
 */
#include "file_identity.hpp"

#include "error.hpp"

#include <sys/stat.h>

namespace kivo {

namespace {
FileIdentity fromStat(const struct stat& info) {
  // Seconds and nanoseconds fold into one count: 2 s and 5 ns give 2000000005.
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}
} // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return fromStat(info);
}

std::optional<FileIdentity> identityOf(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return std::nullopt;
  return fromStat(info);
}

void requireUnchanged(const FileIdentity& scanned, const std::string& path, int descriptor) {
  const std::optional<FileIdentity> now = identityOf(path);
  if (!now) fail(Err_InvalidData, path + " is gone since it was loaded");
  // A negative descriptor skips the second check; a failed fstat gives nullopt, which never equals
  // scanned.
  if (*now == scanned && (descriptor < 0 || identityOf(descriptor) == scanned)) return;
  // Judged from the path alone, so a mismatch only in the descriptor ends in the last case.
  std::string what = now->inode != scanned.inode || now->device != scanned.device ? "was replaced by another file"
                     : now->size != scanned.size                                  ? "changed size"
                                                                                  : "was rewritten";
  fail(Err_InvalidData, path + " " + what + " since it was loaded");
}

bool sameFile(const std::string& a, const std::string& b) {
  const std::optional<FileIdentity> first = identityOf(a), second = identityOf(b);
  // stat follows links, so a link matches its target; a path that cannot be queried matches
  // nothing.
  return first && second && first->device == second->device && first->inode == second->inode;
}

} // namespace kivo
