// Passing a session from the technician who holds it to another one: the customer's consent, a
// fresh badge for the incoming technician, and what the window shows when the server reports the
// outcome.
#pragma once

#include <functional>
#include <vector>

#include "security/security_manager.h"
#include "session/agent_window.h"
#include "session/router.h"

namespace kestrava {

struct HandoffRouteDeps {
  SecurityManager& security;
  AgentWindow& window;
  // Runs the consent on a task of its own that no session waits for: the customer may answer
  // after the session that asked has ended.
  std::function<void(std::function<void()>)> spawn;
  // False on the logon screen, where nobody can answer a dialog: a request that needs the
  // customer's consent is answered not granted without asking.
  bool canAskCustomer = true;
};

// session:handoff:request (authorised), session:handoff:done and session:handoff:failed. One
// consent question at a time: a request while one is open is answered not granted.
std::vector<EventRoute> handoffRoutes(HandoffRouteDeps deps);

}  // namespace kestrava
