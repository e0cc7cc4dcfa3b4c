#include "config/data_dir.h"

#include <filesystem>
#include <fstream>

namespace kestrava {

namespace {
std::filesystem::path pathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string str(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}
}  // namespace

bool passesWriteProbe(const std::string& dir) {
  auto probe = pathOf(dir) / ".kestrava-write-probe";
  bool ok;
  {
    std::ofstream f(probe, std::ios::out | std::ios::app);
    ok = f.is_open();
  }
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return ok;
}

std::string agentDataDir() {
  std::string base = envVar("LOCALAPPDATA");
  if (base.empty()) base = envVar("APPDATA");
  if (!base.empty()) {
    auto dir = pathOf(base) / "TALVEX" / "Kestrava";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && passesWriteProbe(str(dir))) return str(dir);
  }
  std::string exeDir = executableDir();
  if (!exeDir.empty() && passesWriteProbe(exeDir)) return exeDir;
  auto tmp = pathOf(systemTempDir()) / "TALVEX-Kestrava";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  return str(tmp);
}

}  // namespace kestrava
