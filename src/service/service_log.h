// The service log: the agent log's format, written by the service and the logon-screen agent.
#pragma once

#include <string>

#include "service/service_identity.h"

namespace kestrava {

// Creates and hardens the service folder (failures only cost protection here: the log must still
// open), rotates service.log once it is past the limit, makes it the log sink and writes the
// header. Returns the log's path, or empty when only standard output is left.
std::string initServiceLog(const std::string& serviceDir, AccessHardener& hardener,
                           const std::string& agentVersion);

}  // namespace kestrava
