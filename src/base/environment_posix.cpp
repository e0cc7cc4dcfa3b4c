/*
 * POSIX forms of the environment queries. An unset variable gives an empty string, the
 * executable's folder is read from the /proc/self/exe link, and the temporary folder falls back to
 * /tmp.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/environment.h"

namespace kestrava {

std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string executableDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.parent_path().string();
}

std::string systemTempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

}  // namespace kestrava
