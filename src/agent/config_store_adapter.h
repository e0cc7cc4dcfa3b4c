// The security manager saves its configuration through the per-user configuration file.
#pragma once

#include "config/agent_config_store.h"
#include "security/config_store.h"

namespace kestrava {

class FileConfigStore final : public ConfigStore {
 public:
  explicit FileConfigStore(AgentConfigFiles files) : files_(std::move(files)) {}
  Status Save(const agentConfig& config) override { return saveAgentConfig(files_, config); }

 private:
  AgentConfigFiles files_;
};

}  // namespace kestrava
