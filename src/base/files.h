// File operations whose portable forms differ on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrava {

// Renames `from` to `to`, replacing an existing `to` (std::filesystem::rename does not replace
// on Windows).
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// A file written whole under a temporary name and then renamed over its target, held for one
// writer from creation to rename: another writer of the same name (a second agent, a second
// thread) cannot open it meanwhile and waits instead of mixing its bytes in, while a leftover of
// an interrupted write, which nobody holds, is simply taken over. Its bytes reach the disk before
// the rename, and the rename is written through, so a power cut leaves the old file or the new
// one. Dropped without a successful rename, the file is deleted (while still held).
class ExclusiveFile {
 public:
  // Creates or takes over `path` (truncated; owner read and write only where supported). While
  // someone else holds it, tries again every 20 ms for up to `wait`, then fails naming the reason.
  static Result<ExclusiveFile> open(const std::filesystem::path& path,
                                    std::chrono::milliseconds wait = std::chrono::seconds(1));

  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&&) = delete;
  ~ExclusiveFile();

  Status write(std::string_view bytes);
  // Down to the disk (FlushFileBuffers, fsync).
  Status flush();
  Result<std::uint64_t> size() const;
  // Renames the file over `target`, replacing it, while still holding it; then lets it go.
  // Where an open target cannot be replaced (Windows), tries again every 20 ms for up to `wait`.
  Status renameOver(const std::filesystem::path& target,
                    std::chrono::milliseconds wait = std::chrono::seconds(1));

 private:
  ExclusiveFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void release();  // deletes the file unless it was renamed, then closes it

  std::filesystem::path path_;
  std::intptr_t handle_;  // HANDLE on Windows, file descriptor elsewhere; kNoHandle once let go
  static constexpr std::intptr_t kNoHandle = -1;
};

// A UTF-8 path as a filesystem path, the same on both systems.
inline std::filesystem::path pathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A filesystem path as UTF-8, the same on both systems.
inline std::string utf8FromPath(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace kestrava
