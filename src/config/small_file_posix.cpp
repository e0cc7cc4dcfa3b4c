/*
 * POSIX versions of the claim and of exclusive creation. A claim renames the file to a random
 * .claim- name, stats and reads it there, then unlinks it. Creation opens the file exclusively
 * with mode 0600, writes in a loop and fsyncs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/stat.h>

#include "base/files.h"
#include "config/small_file.h"

namespace kestrava {

Result<std::optional<ClaimedFile>> claimSmallFile(const std::filesystem::path& path, std::uintmax_t cap) {
  // A rename is one step on the name: of two claimants, the second finds nothing.
  std::random_device rd;
  // Two random values, each zero-padded to at least eight hex digits, give racing claimants
  // distinct names.
  const std::filesystem::path claimed =
      path.string() + fmt::format(".claim-{:08x}{:08x}", rd(), rd());
  // Any rename failure, including a missing file or losing the race, means there is nothing to
  // claim rather than an error.
  if (std::rename(path.c_str(), claimed.c_str()) != 0) return std::optional<ClaimedFile>();
  struct stat st {};
  // The stat happens before the unlink. Its modification time becomes the write time used for the
  // age check.
  const bool timed = ::stat(claimed.c_str(), &st) == 0;
  Result<SmallFile> file = readSmallFile(claimed, cap);
  ::unlink(claimed.c_str());
  if (!file) return file.error();
  if (!file.value().found || !timed) return std::optional<ClaimedFile>();
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::optional<ClaimedFile>(ClaimedFile{std::move(file.value().bytes), written});
}

Status writeNewFile(const std::filesystem::path& path, const std::string& bytes) {
  // O_EXCL with O_NOFOLLOW fails on any existing name, including a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", utf8FromPath(path), std::strerror(errno)));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as failure so the loop cannot spin forever.
    if (n <= 0) {
      Error e(fmt::format("write {}: {}", utf8FromPath(path), std::strerror(errno)));
      ::close(fd);
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync runs before close, so the bytes are on disk before the caller renames the file.
  if (fsync(fd) != 0) {
    Error e(fmt::format("flush {}: {}", utf8FromPath(path), std::strerror(errno)));
    ::close(fd);
    return e;
  }
  ::close(fd);
  return Status::Ok();
}

}  // namespace kestrava
