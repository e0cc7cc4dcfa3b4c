/*
 * Returns the agent config file set: a new protector plus both config paths.
 */
#include "config/agent_config_store.h"

namespace kestrava {

AgentConfigFiles systemAgentConfigFiles() {
  return AgentConfigFiles{CreateUserSecretProtector(), agentConfigPath, legacyConfigPath};
}

}  // namespace kestrava
