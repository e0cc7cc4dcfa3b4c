#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "config/small_file.h"

namespace kestrava {

Status writeNewFile(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", utf8FromPath(path), std::strerror(errno)));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e(fmt::format("write {}: {}", utf8FromPath(path), std::strerror(errno)));
      ::close(fd);
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fsync(fd) != 0) {
    Error e(fmt::format("flush {}: {}", utf8FromPath(path), std::strerror(errno)));
    ::close(fd);
    return e;
  }
  ::close(fd);
  return Status::Ok();
}

}  // namespace kestrava
