#include <windows.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/utf.h"
#include "base/win_handle.h"
#include "config/small_file.h"

namespace kestrava {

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
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    if (!WriteFile(file.get(), rest.data(), chunk, &written, nullptr) || written == 0)
      return Error(fmt::format("write {}: {}", utf8FromPath(path), SystemErrorText(GetLastError())));
    rest.remove_prefix(written);
  }
  if (!FlushFileBuffers(file.get()))
    return Error(fmt::format("flush {}: {}", utf8FromPath(path), SystemErrorText(GetLastError())));
  return Status::Ok();
}

}  // namespace kestrava
