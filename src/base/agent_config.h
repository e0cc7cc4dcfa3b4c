// The in-memory agent configuration: the per-user configuration file's content and, in
// logon-screen mode, the machine identity.
#pragma once

#include <string>

namespace kestrava {

struct agentConfig {
  std::string ID;                  // the access ID; empty when none is stored
  bool UnattendedEnabled = false;  // unattended access is on
  std::string UnattendedKey;       // the fixed unattended password; empty when off

  bool operator==(const agentConfig&) const = default;
};

}  // namespace kestrava
