// The authentication exchange and the end of a technician's session: the events of the access
// security, registered with the session's router.
#pragma once

#include <chrono>
#include <functional>

#include "security/security_manager.h"
#include "session/agent_window.h"
#include "session/router.h"

namespace kestrava {

struct AuthRouteDeps {
  SecurityManager& security;
  AgentWindow& window;
  // The read loop waits here before checking a credential after repeated failures.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Sends the capability report once the technician is authorised.
  std::function<void(SessionContext&)> sendHostCaps;
  // Stops the sound capture; empty while there is none.
  std::function<void()> stopSound;
  // Ends the downloads that run as tasks of their own; empty when there are none.
  std::function<void()> endTransfers;
};

// auth:request_challenge, auth:verify_password, auth:2fa_verify and session:ended.
std::vector<EventRoute> authRoutes(AuthRouteDeps deps);

}  // namespace kestrava
