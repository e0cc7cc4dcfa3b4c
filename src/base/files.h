// File operations whose portable forms differ on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace kestrava {

// Renames `from` to `to`, replacing an existing `to` (std::filesystem::rename does not replace
// on Windows).
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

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
