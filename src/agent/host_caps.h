// The capability report (host:caps): what this computer and this agent offer the technician.
// It gathers facts of several subsystems, so it is put together here.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "screen/screen_engine.h"
#include "security/security_manager.h"
#include "session/session.h"

namespace kestrava {

// Where the capability report reads the facts that are not the session's own.
struct HostFacts {
  std::function<bool()> elevated;
  std::function<bool()> soundActive;  // empty: this build has no sound capture
  std::function<std::vector<std::string>()> drives;
  std::function<std::string()> hostName;  // empty text when unreadable
  std::string transfersDir;
};

#ifdef _WIN32
// isElevated, GetLogicalDrives, the DNS host name, and the transfer folder of the transfer manager.
HostFacts systemHostFacts(std::string transfersDir);
#endif

// The 13 fields of host:caps, keys in ascending order.
nlohmann::json buildHostCaps(const SecurityManager& security, const ScreenEngine& screen,
                             const HostFacts& facts);
// Sends host:caps when the technician is authorised; nothing otherwise. Write errors are dropped.
void sendHostCaps(SessionWriter& writer, const SecurityManager& security, const ScreenEngine& screen,
                  const HostFacts& facts);

}  // namespace kestrava
