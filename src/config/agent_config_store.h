// The per-user configuration file: the access ID and the unattended state, their secrets
// protected for the current user, and the one-time take-over of the older machine-wide file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/agent_config.h"
#include "config/secret_protector.h"

namespace kestrava {

inline constexpr const char* kAgentConfigName = "kestrava-agent.json";

// The data folder joined with kestrava-agent.json (the folder is probed anew at each call).
std::string agentConfigPath();
// ProgramData (or C:\ProgramData) joined with TALVEX\Kestrava\kestrava-agent.json: where the
// older version kept a plain, machine-wide configuration.
std::string legacyConfigPath();

// What the configuration functions work on. The paths are functions because the data folder may
// change while the agent runs (a folder that stops being writable falls back to another).
struct AgentConfigFiles {
  std::shared_ptr<SecretProtector> protector;
  std::function<std::string()> configPath;
  std::function<std::string()> legacyPath;
  // Removes a file, true when it is gone; empty means the file system's own.
  std::function<bool(const std::string&)> removeFile;
};

// The current user's files and protector. Windows only (the protector is DPAPI).
AgentConfigFiles systemAgentConfigFiles();

struct LoadedConfigFile {
  agentConfig config;
  bool found = false;          // the file exists
  bool legacyPlainID = false;  // the ID came from the older plain "id" member
};

// Reads one configuration file. A missing file is not an error (found = false).
Result<LoadedConfigFile> loadConfigFile(SecretProtector& protector, const std::string& path);

// The user's configuration, taking over the legacy file when the user has no ID yet. Never
// fails: problems are logged and give an empty configuration.
agentConfig loadAgentConfig(const AgentConfigFiles& files);

// Replaces the user's configuration file as a whole (written beside it, then renamed over it).
Status saveAgentConfig(const AgentConfigFiles& files, const agentConfig& config);

}  // namespace kestrava
