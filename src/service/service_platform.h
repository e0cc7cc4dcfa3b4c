// The Windows side of the service: the real service manager, sessions, launcher, snapshot,
// protection and access lists, and the commands and modes as start-up calls them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/agent_config.h"
#include "base/error.h"
#include "service/service_commands.h"
#include "service/service_identity.h"
#include "service/service_runtime.h"

namespace kestrava {

std::shared_ptr<MachineProtector> CreateMachineProtector();
// Owner Administrators; protected list: SYSTEM and Administrators, full control (inherited by
// files and subfolders of a folder).
std::shared_ptr<AccessHardener> CreateAccessHardener();
std::unique_ptr<ServiceManager> CreateServiceManager();
std::unique_ptr<SessionTokens> CreateSessionTokens();
std::unique_ptr<ProcessLauncher> CreateProcessLauncher();
std::unique_ptr<ProcessSnapshot> CreateProcessSnapshot();
std::unique_ptr<ServiceTicker> CreateFiveSecondTicker();
Result<std::string> serviceExecutablePath();
// Copies the agent into place unless the same bytes are already there.
Status copyExecutableTo(const std::string& from, const std::string& to);

// What the service part needs from the rest of the agent.
struct ServiceHooks {
  std::string agentVersion;
  std::function<bool()> elevated;
  std::function<std::string()> newAccessId;
  std::function<std::string()> newFixedPassword;
};

// The four service switches, as start-up hands them over: the exit status when one was set.
std::optional<int> runServiceCommand(const ServiceSwitches& switches, const ServiceHooks& hooks);

// The logon-screen mode's start: the service log as the agent log, then the machine identity.
Result<agentConfig> startLogonScreenMode(const std::string& agentVersion);

}  // namespace kestrava
