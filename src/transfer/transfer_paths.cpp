#include "transfer/transfer_paths.h"

namespace kestrava {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume: "C:" or "\\host\share".
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    std::size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;  // host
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
  if (out.size() == vol.size() && !rooted) out += '.';
  // "a\..\C:\x" must not clean into a path on drive C: a relative path stays relative.
  if (volLen == 0 && !rooted && volumeLength(out) > 0) out.insert(0, ".\\");
  return out;
}

std::string joinWindowsPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '\\';
    joined += p;
    any = true;
  }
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

}  // namespace kestrava
