// Where the security manager saves the agent configuration (the per-user configuration file in
// the product; a fake in tests).
#pragma once

#include "base/error.h"
#include "base/agent_config.h"

namespace kestrava {

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // Replaces the saved configuration as a whole; on error the saved one is unchanged.
  virtual Status Save(const agentConfig& config) = 0;
};

}  // namespace kestrava
