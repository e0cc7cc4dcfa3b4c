#include <windows.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/utf.h"

namespace kestrava {

namespace {

std::string utf8(const std::filesystem::path& p) { return Narrow(p.native()); }

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Error systemError(const std::string& what) {
  return Error(fmt::format("{}: {}", what, SystemErrorText(GetLastError())));
}

}  // namespace

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

Result<ExclusiveFile> ExclusiveFile::open(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Shared for deletion only: our own rename and delete still work on the open file, and
    // nobody else can open it until it is renamed away or gone.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return ExclusiveFile(path, reinterpret_cast<std::intptr_t>(h));
    const DWORD code = GetLastError();
    // Access is denied, too, for a moment while the holder's delete of it is pending.
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (busy && std::chrono::steady_clock::now() < deadline) {
      Sleep(20);
      continue;
    }
    if (code == ERROR_SHARING_VIOLATION)
      return Error(fmt::format("{} em uso por outro processo: {}", utf8(path), SystemErrorText(code)));
    return Error(fmt::format("open {}: {}", utf8(path), SystemErrorText(code)));
  }
}

Status ExclusiveFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(asHandle(handle_), bytes.data(), chunk, &written, nullptr) || written == 0)
      return systemError(fmt::format("write {}", utf8(path_)));
    bytes.remove_prefix(written);
  }
  return Status::Ok();
}

Status ExclusiveFile::flush() {
  if (!FlushFileBuffers(asHandle(handle_))) return systemError(fmt::format("flush {}", utf8(path_)));
  return Status::Ok();
}

Result<std::uint64_t> ExclusiveFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size)) return systemError(fmt::format("stat {}", utf8(path_)));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status ExclusiveFile::renameOver(const std::filesystem::path& target, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    // A file cannot be replaced while anyone has it open: a reader, or a writer that has just
    // renamed its own copy there and not yet let it go. That passes; a folder in the way does not.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (!busy || folder || std::chrono::steady_clock::now() >= deadline) {
      SetLastError(code);
      return systemError(fmt::format("rename {} {}", utf8(path_), utf8(target)));
    }
    Sleep(20);
  }
  CloseHandle(asHandle(handle_));
  handle_ = kNoHandle;
  return Status::Ok();
}

void ExclusiveFile::release() {
  if (handle_ == kNoHandle) return;
  DeleteFileW(path_.c_str());  // pending until the close below; nobody can open it meanwhile
  CloseHandle(asHandle(handle_));
  handle_ = kNoHandle;
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kNoHandle;
}

ExclusiveFile::~ExclusiveFile() { release(); }

}  // namespace kestrava
