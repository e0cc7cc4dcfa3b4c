#include <windows.h>

#include "agent/host_caps.h"
#include "base/utf.h"
#include "config/elevation.h"
#include "transfer/transfer_paths.h"

namespace kestrava {

namespace {

// The computer's network host name; empty when it cannot be read.
std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return {};
  buf.resize(n);
  return Narrow(buf);
}

}  // namespace

HostFacts systemHostFacts(std::string transfersDir) {
  HostFacts f;
  f.elevated = isElevated;
  f.drives = listDrives;
  f.hostName = hostName;
  f.transfersDir = std::move(transfersDir);
  return f;
}

}  // namespace kestrava
