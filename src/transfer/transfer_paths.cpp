/*
 * Windows path rules worked out on text alone, with the environment and profile passed in as
 * functions. Because of this, the same rules run and are tested on any platform. Joining, the ".."
 * rule and the system-folder test all go through cleanWindowsPath, so they share its reading of
 * volumes and "..".
 */
#include "transfer/transfer_paths.h"

#include <algorithm>
#include <array>

#include "base/utf.h"

namespace kestrava {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume: "C:" or "\\host\share".
std::size_t volumeLength(std::string_view p) {
  // "C:" counts whatever follows it, so "C:x" has a 2-byte volume.
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;
  // A UNC volume needs at least "\\h\s" and a host that starts with neither a separator nor a dot.
  // For "\\srv\share\in" the host ends at 5 and the share at 11, so the volume is "\\srv\share".
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    std::size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;  // host
    // A host with no share after it gives 0, and the whole path is then read as having no volume.
    if (i + 1 < p.size() && !isSep(p[i + 1])) {
      ++i;
      while (i < p.size() && !isSep(p[i])) ++i;  // share
      return i;
    }
  }
  return 0;
}

}  // namespace

std::vector<std::string> drivesFromMask(std::uint32_t mask) {
  std::vector<std::string> out;
  for (int bit = 0; bit < 26; ++bit)
    if (mask & (1u << bit)) out.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
  return out;
}

std::string cleanWindowsPath(std::string_view path) {
  const std::size_t volLen = volumeLength(path);
  std::string vol(path.substr(0, volLen));
  // Only the volume's slashes are turned here; the rest of the path is rebuilt from its elements
  // with backslashes.
  for (char& c : vol)
    if (c == '/') c = '\\';
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    if (volLen > 2) return vol;  // a UNC share names a folder as it stands
    return vol + ".";
  }
  const bool rooted = isSep(rest[0]);

  std::vector<std::string_view> elems;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view e = rest.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // "a\..\..\b" keeps one "..", giving "..\b", while "C:\..\x" drops it, giving "C:\x".
      if (!elems.empty() && elems.back() != "..") elems.pop_back();
      else if (!rooted) elems.push_back(e);  // a relative path keeps its leading ".."
      continue;
    }
    elems.push_back(e);
  }

  std::string out = vol;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '\\';
    out += elems[k];
  }
  // A relative path with nothing left, such as "a\.." or "C:a\..", becomes "." after its volume.
  if (out.size() == vol.size() && !rooted) out += '.';
  // "a\..\C:\x" must not clean into a path on drive C: a relative path stays relative.
  if (volLen == 0 && !rooted && volumeLength(out) > 0) out.insert(0, ".\\");
  return out;
}

std::string joinWindowsPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    // Empty parts are skipped so that a leading empty part cannot make the join rooted: {"", "x"}
    // gives "x", not "\x".
    if (p.empty()) continue;
    if (any) joined += '\\';
    joined += p;
    any = true;
  }
  // Cleaning runs on the joined text, so a part that begins with ".." undoes earlier parts: "C:\T"
  // and "..\x" give "C:\x".
  return any ? cleanWindowsPath(joined) : std::string();
}

std::string transfersDirFrom(const std::function<std::string(const char*)>& env,
                             const std::function<std::string()>& home) {
  if (std::string dir = env("KESTRAVA_TRANSFERS_DIR"); !dir.empty()) return dir;
  if (std::string pub = env("PUBLIC"); !pub.empty()) return joinWindowsPath({pub, "Kestrava_Transfers"});
  std::string profile = env("USERPROFILE");
  if (profile.empty()) profile = home();
  return joinWindowsPath({profile, "Downloads", "Kestrava_Transfers"});
}

std::string windowsBaseName(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view rest = path.substr(volumeLength(path));
  while (!rest.empty() && isSep(rest.back())) rest.remove_suffix(1);
  // A path of only separators or only a volume, such as "C:\" or "\\srv\share", gives "\".
  if (rest.empty()) return "\\";
  std::size_t at = rest.size();
  while (at > 0 && !isSep(rest[at - 1])) --at;
  return std::string(rest.substr(at));
}

PathFacts pathFactsFrom(const std::function<std::string(const char*)>& env,
                        const std::function<std::string()>& home) {
  PathFacts facts;
  std::string profile = env("USERPROFILE");
  if (profile.empty()) profile = home();
  facts.desktop = joinWindowsPath({profile, "Desktop"});
  for (const char* name : {"WINDIR", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"})
    facts.systemFolders.push_back(env(name));
  return facts;
}

Result<std::string> sanitizePath(std::string_view path, const PathFacts& facts) {
  if (path.empty()) return facts.desktop;
  std::string cleaned = cleanWindowsPath(path);
  // Cleaning has already resolved ".." in a rooted path, so "C:\x\..\y" passes as "C:\y". What
  // remains is a relative path's leading ".." or a ".." inside a name such as "a..b", and both are
  // refused.
  if (cleaned.find("..") != std::string::npos) return Error(kRelativePathDenied);
  return cleaned;
}

bool isSystemPath(std::string_view path, const std::vector<std::string>& systemFolders) {
  const std::string p = ToUpperAscii(cleanWindowsPath(path));
  // After cleaning, at most 3 bytes covers "C:\", "C:." and ".", but also any short relative name
  // such as "ab".
  if (p.size() <= 3) return true;
  for (const std::string& folder : systemFolders) {
    if (folder.empty()) continue;
    const std::string f = ToUpperAscii(cleanWindowsPath(folder));
    // Testing the byte at f.size() keeps matches to whole elements: "C:\WINDOWSX" is not inside
    // "C:\WINDOWS", but "C:\WINDOWS\X" is.
    if (p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '\\')) return true;
  }
  return false;
}

bool isReservedDeviceName(std::string_view name) {
  // Windows reads the stem before the first dot, less trailing spaces, as the device.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  stem = ToUpperAscii(stem);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  // "COM10" has a two-byte suffix that matches none of the allowed forms, so it is not a device.
  if (stem.size() < 4 || (!stem.starts_with("COM") && !stem.starts_with("LPT"))) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // ¹ ² ³
}

std::string stripTrailingDotsAndSpaces(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return std::string(name);
}

std::string sanitizeFileName(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string base = windowsBaseName(slashed);
  // A name of only a drive or only separators, such as "C:" or "//", gives "\" and so an empty
  // result.
  if (base == "." || base == ".." || base == "\\" || base == "/") return {};
  std::string out;
  out.reserve(base.size());
  for (char c : base) {
    // The unsigned cast keeps bytes of 0x80 and above, so UTF-8 letters pass; only bytes below
    // 0x20 are dropped.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
    out += c;
  }
  // Trim, drop what Windows would drop, and trim what that uncovers.
  return TrimSpace(stripTrailingDotsAndSpaces(TrimSpace(out)));
}

std::string defuseDeviceName(std::string name) {
  // "nul.txt" becomes "_nul.txt", whose stem "_NUL" is no longer a device.
  if (isReservedDeviceName(name)) name.insert(0, "_");
  return name;
}

Status checkNewFolderName(std::string_view name) {
  // The checks run in the order of their messages, so "a:b." reports the bad character, not the
  // trailing dot.
  if (name.empty() || name == "." || name == "..") return Error("nome de pasta inválido");
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      return Error("nome de pasta inválido (não use \\ / : * ? \" < > |)");
  }
  // A trailing dot is refused here rather than stripped as it is for upload names, since Windows
  // would drop it from the created name.
  if (name.back() == '.') return Error("o nome da pasta não pode terminar com ponto");
  if (isReservedDeviceName(name)) return Error("nome de pasta reservado pelo Windows");
  return Status::Ok();
}

}  // namespace kestrava
