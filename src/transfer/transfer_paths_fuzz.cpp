// Windows paths as the technician names them in a transfer. Input: a base folder, then (after
// the first NUL byte) a name to put under it. Cleaning is stable, keeps the volume as written,
// never leaves ".." in a rooted path, and a relative name that does not begin by climbing stays
// under its base.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/transfer_paths.h"
#include "fuzz_check.h"

namespace {

using namespace kestrava;

using kestrava::fuzz::check;

bool isSep(char c) { return c == '\\' || c == '/'; }

bool hasElement(std::string_view path, std::string_view element) {
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('\\', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == element) return true;
    at = end + 1;
  }
  return false;
}

void checkClean(std::string_view path) {
  const std::string c = cleanWindowsPath(path);
  check(!c.empty(), "a cleaned path is never empty");
  check(cleanWindowsPath(c) == c, "cleaning is stable");
  check(c.find('/') == std::string::npos,
        "no forward slash is left");
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (drive) {
    check(c.compare(0, 2, path.substr(0, 2)) == 0, "the drive is kept as written");
    if (path.size() > 2 && isSep(path[2])) {
      check(c.size() >= 3 && c[2] == '\\', "a rooted drive path stays rooted");
      check(!hasElement(std::string_view(c).substr(3), ".."), "no .. above a root");
    }
  } else if (!path.empty() && isSep(path[0]) && !(path.size() > 1 && isSep(path[1]))) {
    check(c[0] == '\\' && !hasElement(std::string_view(c).substr(1), ".."), "no .. above a root");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view base = input.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  checkClean(base);
  checkClean(name);

  // A name that is relative, names no volume and does not begin by climbing stays under a
  // rooted base.
  const std::string cleanBase = cleanWindowsPath(base);
  const std::string cleanName = cleanWindowsPath(name);
  const bool rootedBase = cleanBase.size() >= 3 && cleanBase[1] == ':' && cleanBase[2] == '\\';
  const bool plainName = !name.empty() && !isSep(name[0]) && name.find(':') == std::string_view::npos &&
                         cleanName != "." && cleanName != ".." && !cleanName.starts_with("..\\");
  if (rootedBase && plainName) {
    const std::string joined = joinWindowsPath({base, name});
    const std::string prefix = cleanBase.size() == 3 ? cleanBase : cleanBase + "\\";
    check(joined.starts_with(prefix) && joined.size() > prefix.size(),
          "a plain name stays under its base");
  }
  (void)joinWindowsPath({base, name, base});

  // An uploaded file's name lands directly in its folder, as the name Windows will keep.
  const std::string safe = sanitizeFileName(name);
  check(safe.find_first_of("\\/:*?\"<>|") == std::string::npos, "no separator or reserved character");
  check(safe != "." && safe != "..", "never a dot folder");
  check(safe.empty() || (safe.back() != '.' && safe.back() != ' '), "no trailing dot or space");
  for (char c : safe) check(static_cast<unsigned char>(c) >= 0x20, "no control character");
  if (!safe.empty()) {
    const std::string target = joinWindowsPath({"C:\\T", defuseDeviceName(safe)});
    check(target.starts_with("C:\\T\\") && target.find('\\', 5) == std::string::npos &&
              !isReservedDeviceName(windowsBaseName(target)),
          "a safe name is one element under its folder and never a device");
  }
  // A path that passes the rule holds no ".." anywhere, and so cannot climb.
  const PathFacts facts{"C:\\Users\\Ana\\Desktop", {"C:\\Windows"}};
  if (Result<std::string> p = sanitizePath(base, facts); p)
    check(base.empty() || (p.value().find("..") == std::string::npos && cleanWindowsPath(p.value()) == p.value()),
          "an accepted path is clean and never climbs");
  return 0;
}
