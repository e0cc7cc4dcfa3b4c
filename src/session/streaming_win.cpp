/*
 * Fills HostFacts from the platform helpers, leaving soundActive empty, so host:caps reports audio
 * false.
 */
#include "config/elevation.h"
#include "session/host_info.h"
#include "session/streaming.h"

namespace kestrava {

HostFacts systemHostFacts() {
  HostFacts f;
  f.elevated = isElevated;
  f.drives = listDrives;
  f.hostName = hostName;
  f.transfersDir = defaultTransfersDir();
  return f;
}

}  // namespace kestrava
