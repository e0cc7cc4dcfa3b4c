/*
 * Chooses the per-user data folder by trying candidates in order and returning the first that
 * passes passesWriteProbe. The probe creates or opens a fixed-name file in the folder and then
 * deletes it.
 */
#include "config/data_dir.h"

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace kestrava {

bool passesWriteProbe(const std::string& dir) {
  auto probe = pathFromUtf8(dir) / ".kestrava-write-probe";
  bool ok;
  {
    // Append mode opens an existing probe file without truncating it, so a leftover file still
    // counts as writable.
    std::ofstream f(probe, std::ios::out | std::ios::app);
    ok = f.is_open();
  }
  std::error_code ec;
  // Removal errors go into ec and are ignored, so the result depends only on whether the open
  // succeeded.
  std::filesystem::remove(probe, ec);
  return ok;
}

std::string agentDataDir() {
  std::string base = envVar("LOCALAPPDATA");
  if (base.empty()) base = envVar("APPDATA");
  if (!base.empty()) {
    auto dir = pathFromUtf8(base) / "TALVEX" / "Kestrava";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && passesWriteProbe(utf8FromPath(dir))) return utf8FromPath(dir);
  }
  std::string exeDir = executableDir();
  if (!exeDir.empty() && passesWriteProbe(exeDir)) return exeDir;
  // This last resort is neither probed nor checked: the temp path is returned even when
  // create_directories failed.
  auto tmp = pathFromUtf8(systemTempDir()) / "TALVEX-Kestrava";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  return utf8FromPath(tmp);
}

}  // namespace kestrava
