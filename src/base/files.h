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

}  // namespace kestrava
