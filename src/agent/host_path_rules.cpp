/*
 * Decides whether a cleaned Windows path is a drive root or lies inside a system folder named by
 * the environment, and bundles that test with the transfer's cleaning into PathRules.
 */
#include "agent/host_path_rules.h"

#include "base/environment.h"
#include "base/utf.h"
#include "transfer/transfer_paths.h"

namespace kestrava {

bool isSystemFolderPath(std::string_view path, const std::function<std::string(const char*)>& env) {
  const std::string p = ToUpperAscii(cleanWindowsPath(path));
  if (p.size() <= 3) return true;
  for (const char* name : {"WINDIR", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"}) {
    const std::string value = env(name);
    if (value.empty()) continue;
    const std::string folder = ToUpperAscii(cleanWindowsPath(value));
    // The separator check makes C:\WINDOWS2 miss C:\WINDOWS, while C:\WINDOWS\SYSTEM32 matches.
    if (p == folder || (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '\\'))
      return true;
  }
  return false;
}

PathRules hostPathRules() {
  PathRules r;
  r.clean = [](std::string_view p) { return cleanWindowsPath(p); };
  r.isSystemPath = [](std::string_view p) { return isSystemFolderPath(p, envVar); };
  return r;
}

}  // namespace kestrava
