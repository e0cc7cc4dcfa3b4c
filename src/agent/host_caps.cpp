/*
 * Builds the host:caps report from the security manager, the screen engine and injected host
 * facts, and sends it only to an authorised technician.
 */
#include "agent/host_caps.h"

namespace kestrava {

using nlohmann::json;

// An empty fact reports false, an empty list or empty text, so all 13 keys are always present; the
// json object keeps its keys sorted.
json buildHostCaps(const SecurityManager& security, const ScreenEngine& screen, const HostFacts& facts) {
  return json{
      {"admin", facts.elevated ? facts.elevated() : false},
      {"audio", facts.soundActive ? facts.soundActive() : false},
      {"chamadoId", security.AccessID},
      {"clipboard", true},
      {"clipboardFiles", true},
      {"drives", facts.drives ? facts.drives() : std::vector<std::string>{}},
      {"fileProto", 2},
      {"hostname", facts.hostName ? facts.hostName() : std::string()},
      {"monitor", screen.ActiveMonitor()},
      {"monitors", screen.Monitors()},
      {"os", "Windows"},
      {"transfersDir", facts.transfersDir},
      {"unattended", security.UnattendedEnabled.load()},
  };
}

void sendHostCaps(SessionWriter& writer, const SecurityManager& security, const ScreenEngine& screen,
                  const HostFacts& facts) {
  // Authorisation is read at send time; the emit result is discarded.
  if (!security.IsAuthorized.load()) return;
  (void)writer.emitEvent("host:caps", buildHostCaps(security, screen, facts));
}

}  // namespace kestrava
