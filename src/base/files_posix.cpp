#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/files.h"

namespace kestrava {

namespace {

Error errnoError(const std::string& what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

Result<ExclusiveFile> ExclusiveFile::open(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError(fmt::format("open {}", path.string()));
    // The holder is whoever has the lock (an advisory one: every writer goes through here).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      ::close(fd);
      if (code != EWOULDBLOCK) {
        errno = code;
        return errnoError(fmt::format("flock {}", path.string()));
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return Error(fmt::format("{} em uso por outro processo: {}", path.string(), std::strerror(code)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The holder before us may have renamed the file we opened over its target, or deleted it:
    // only a lock on what the name still leads to counts.
    struct stat held {}, named {};
    if (fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0) {
      Error e = errnoError(fmt::format("open {}", path.string()));
      ::close(fd);
      return e;
    }
    return ExclusiveFile(path, fd);
  }
}

Status ExclusiveFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errnoError(fmt::format("write {}", path_.string()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status ExclusiveFile::flush() {
  if (fsync(static_cast<int>(handle_)) != 0) return errnoError(fmt::format("flush {}", path_.string()));
  return Status::Ok();
}

Result<std::uint64_t> ExclusiveFile::size() const {
  struct stat st {};
  if (fstat(static_cast<int>(handle_), &st) != 0) return errnoError(fmt::format("stat {}", path_.string()));
  return static_cast<std::uint64_t>(st.st_size);
}

Status ExclusiveFile::renameOver(const std::filesystem::path& target, std::chrono::milliseconds) {
  if (std::rename(path_.c_str(), target.c_str()) != 0)
    return errnoError(fmt::format("rename {} {}", path_.string(), target.string()));
  // The rename is an entry of the folder: flushing the folder writes it through.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)fsync(dir);
    ::close(dir);
  }
  ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
  return Status::Ok();
}

void ExclusiveFile::release() {
  if (handle_ == kNoHandle) return;
  ::unlink(path_.c_str());  // still ours: only the lock holder renames or deletes it
  ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kNoHandle;
}

ExclusiveFile::~ExclusiveFile() { release(); }

}  // namespace kestrava
