/*
 * Builds the service's folders and file paths from environment lookups, falling back to fixed
 * Windows defaults, and writes the command lines that the service manager and the service itself
 * run. Every path is built with joinWindows, which adds a backslash only where one is missing.
 * sameWindowsPath compares two paths after folding letter case and separators.
 */
#include "service/service_paths.h"

#include <cctype>

#include "base/utf.h"

namespace kestrava {

namespace {

// Adds a backslash only when base is non-empty and does not already end in either separator. So
// "C:\x\" plus "a" gives "C:\x\a", and "" plus "a" gives just "a".
std::string joinWindows(std::string base, std::string_view part) {
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  base += part;
  return base;
}

}  // namespace

std::string serviceDataDir(const EnvLookup& env) {
  // Trimming makes an override of only spaces count as unset, so it falls through to the
  // ProgramData default. A real override is returned as given, without the subfolders appended
  // below.
  std::string dir = TrimSpace(env("KESTRAVA_SERVICE_DIR"));
  if (!dir.empty()) return dir;
  std::string programData = env("ProgramData");
  if (programData.empty()) programData = "C:\\ProgramData";
  return joinWindows(joinWindows(joinWindows(programData, "TALVEX"), "Kestrava"), "service");
}

std::string serviceIdentityPath(const std::string& serviceDir) {
  return joinWindows(serviceDir, kServiceIdentityFile);
}

std::string quoteWindowsArg(std::string_view arg) {
  // A non-empty argument with no whitespace or quote passes unchanged. An empty argument still
  // becomes a pair of quotes, so it is read back as one (empty) argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  // Backslashes are only counted until the next character shows whether they precede a quote. For
  // C:\q\"x the backslash before the quote becomes three backslashes and then the quote, giving
  // "C:\q\\\"x".
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they are doubled too, or they would escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string serviceCommandLine(std::string_view exePath) {
  return quoteWindowsArg(exePath) + " -service";
}

std::string agentLaunchCommandLine(std::string_view exePath, std::string_view args) {
  std::string line = "\"" + std::string(exePath) + "\"";
  // Arguments made only of whitespace are dropped together with the separating space, so the line
  // is just the quoted path.
  if (!TrimSpace(args).empty()) {
    line += ' ';
    line += args;
  }
  return line;
}

std::string installedExecutablePath(const EnvLookup& env, std::string_view exeFileName) {
  std::string programFiles = TrimSpace(env("ProgramFiles"));
  if (programFiles.empty()) programFiles = "C:\\Program Files";
  return joinWindows(joinWindows(joinWindows(programFiles, "TALVEX"), "Kestrava"), exeFileName);
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '/') c = '\\';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
  };
  return norm(a) == norm(b);
}

}  // namespace kestrava
