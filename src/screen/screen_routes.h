// The screen's part of a session: the monitor choice (host:monitor:set) and the frame task that
// each session runs while the technician is authorised.
#pragma once

#include <functional>
#include <string>

#include "screen/screen_engine.h"
#include "session/agent_window.h"
#include "session/router.h"

namespace kestrava {

struct ScreenRouteDeps {
  ScreenEngine& screen;
  AgentWindow& window;
  std::string accessId;
  std::function<bool()> authorised;  // the frame task's gate, read on every tick
  int fps = 12;
};

// Registers host:monitor:set and starts the frame task with every session.
void addScreenRoutes(EventRouter& router, ScreenRouteDeps deps);

}  // namespace kestrava
