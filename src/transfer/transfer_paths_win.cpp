/*
 * Windows implementations of the path helpers: the drive list comes from GetLogicalDrives, and the
 * transfers folder and path facts come from the real environment, with the shell's profile folder
 * as the home fallback, empty when that lookup fails.
 */
#include <windows.h>
#include <shlobj.h>

#include "base/utf.h"
#include "base/win_handle.h"
#include "base/environment.h"
#include "transfer/transfer_paths.h"

namespace kestrava {

std::vector<std::string> listDrives() {
  const DWORD mask = GetLogicalDrives();
  if (mask == 0) return {};
  return drivesFromMask(mask);
}

namespace {

std::string profileFolder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
  win::CoTaskMemory<wchar_t> owned(path);  // freed whatever the result
  return SUCCEEDED(hr) ? Narrow(path) : std::string();
}

}  // namespace

std::string defaultTransfersDir() { return transfersDirFrom(envVar, profileFolder); }

PathFacts systemPathFacts() { return pathFactsFrom(envVar, profileFolder); }

}  // namespace kestrava
