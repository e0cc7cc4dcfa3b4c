/*
 * Windows queries for host details: the drive list from the logical-drive bitmask, the DNS host
 * name, and the transfers folder, which transfersDirFrom works out from envVar and profileFolder.
 */
#include <windows.h>
#include <shlobj.h>

#include "base/utf.h"
#include "base/win_handle.h"
#include "config/data_dir.h"
#include "session/host_info.h"

namespace kestrava {

std::vector<std::string> listDrives() {
  const DWORD mask = GetLogicalDrives();
  if (mask == 0) return {};
  return drivesFromMask(mask);
}

std::string hostName() {
  DWORD n = 0;
  // The call with no buffer only reports the size needed in n, counting the terminating null.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return {};
  // On success n is the length without the null, so this drops it.
  buf.resize(n);
  return Narrow(buf);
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

}  // namespace kestrava
