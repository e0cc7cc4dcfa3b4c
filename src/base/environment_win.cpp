/*
 * Windows forms of the environment queries, calling the wide-character APIs and converting each
 * result to UTF-8 with Narrow.
 */
#include <windows.h>

#include <vector>

#include "base/utf.h"
#include "base/environment.h"

namespace kestrava {

std::string envVar(const char* name) {
  std::wstring wname = Widen(name);
  // The sizing call returns the length including the terminator, or 0 when the variable is unset;
  // the second call returns it without the terminator, and the resize drops that terminator.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

std::string executableDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call repeats.
    if (n < buf.size()) {
      std::wstring path(buf.data(), n);
      auto slash = path.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::string() : Narrow(path.substr(0, slash));
    }
    buf.resize(buf.size() * 2);
  }
}

std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0) return ".";
  return Narrow(std::wstring(buf, n));
}

}  // namespace kestrava
