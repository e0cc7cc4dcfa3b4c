// Reading the small files the agent keeps in its data folder, with a size cap: they are only
// ever a few hundred bytes, and a file that is much larger is not one the agent wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace kestrava {

inline constexpr std::uintmax_t kSmallFileCap = 64 * 1024;

struct SmallFile {
  bool found = false;  // false: there is no such file (not an error)
  std::string bytes;
};

// The whole file, or an error naming why it cannot be used (a file above `cap` is one).
Result<SmallFile> readSmallFile(const std::filesystem::path& path, std::uintmax_t cap = kSmallFileCap);

// A file taken for this process alone and removed: its bytes (up to the cap) and when it was
// last written. Nothing when there is no such file or someone else holds it. Of two processes
// that claim the same file at once, at most one gets it, and a claimed file is never read again.
struct ClaimedFile {
  std::string bytes;
  std::chrono::system_clock::time_point written;
};
Result<std::optional<ClaimedFile>> claimSmallFile(const std::filesystem::path& path,
                                                  std::uintmax_t cap = kSmallFileCap);

// Creates `path` anew (never opens an existing file), owner read and write only where the file
// system supports it, and writes `bytes` through to the disk. Fails when the name exists.
Status writeNewFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kestrava
