/*
 * Windows versions of the claim and of exclusive creation. A claim opens the file with no sharing
 * and delete-on-close, reads up to cap + 1 bytes and converts its last-write FILETIME to
 * system_clock. Creation uses CREATE_NEW, writes in chunks and flushes before the handle closes.
 */
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/utf.h"
#include "base/win_handle.h"
#include "config/small_file.h"

namespace kestrava {

Result<std::optional<ClaimedFile>> claimSmallFile(const std::filesystem::path& path, std::uintmax_t cap) {
  // No sharing: a second claimant is refused while this one holds it; delete-on-close: once let
  // go it is gone, whatever happens to this process.
  HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // Open failure, whether the file is missing or already held by another claimant, means there is
  // nothing to claim.
  if (raw == INVALID_HANDLE_VALUE) return std::optional<ClaimedFile>();
  // The handle closes on every return below, and closing triggers the delete.
  win::Handle file(raw);
  FILETIME ft{};
  // The third argument receives the last-write time. If it cannot be read, the file is dropped as
  // unclaimed but is still deleted on close.
  if (!GetFileTime(file.get(), nullptr, nullptr, &ft)) return std::optional<ClaimedFile>();
  std::string bytes(static_cast<std::size_t>(cap) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    DWORD n = 0;
    // ReadFile may return fewer bytes than requested, so the loop runs until end of file (n == 0)
    // or until the buffer is full.
    if (!ReadFile(file.get(), bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &n, nullptr))
      return Error(fmt::format("read {}: {}", utf8FromPath(path), SystemErrorText(GetLastError())));
    if (n == 0) break;
    got += n;
    // Stopping when the buffer is full avoids asking for zero bytes.
    if (got == bytes.size()) break;
  }
  // Receiving cap + 1 bytes means the file is larger than the cap.
  if (got > cap) return Error(fmt::format("arquivo maior que {} KiB", cap / 1024));
  bytes.resize(got);
  // FILETIME counts 100 ns steps since 1601; the system clock counts from 1970.
  const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A FILETIME before 1970 gives a negative count, and so a time_point before the epoch.
  const long long since1970 = static_cast<long long>(ticks) - 116444736000000000LL;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<long long, std::ratio<1, 10000000>>(since1970)));
  return std::optional<ClaimedFile>(ClaimedFile{std::move(bytes), written});
}

Status writeNewFile(const std::filesystem::path& path, const std::string& bytes) {
  // CREATE_NEW: a file left under this name (by a crash, or planted) is never written into.
  HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE)
    return Error(fmt::format("open {}: {}", utf8FromPath(path), SystemErrorText(GetLastError())));
  win::Handle file(raw);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    DWORD written = 0;
    // Each chunk is at most 1 << 30 bytes, so its size fits in a DWORD.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    // Zero bytes written is treated as failure so the loop cannot spin forever.
    if (!WriteFile(file.get(), rest.data(), chunk, &written, nullptr) || written == 0)
      return Error(fmt::format("write {}: {}", utf8FromPath(path), SystemErrorText(GetLastError())));
    rest.remove_prefix(written);
  }
  // Flushing before the handle closes puts the bytes on disk before the caller renames the file.
  if (!FlushFileBuffers(file.get()))
    return Error(fmt::format("flush {}: {}", utf8FromPath(path), SystemErrorText(GetLastError())));
  return Status::Ok();
}

}  // namespace kestrava
