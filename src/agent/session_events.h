// Wires every subsystem's events into the session's router: the one place that knows which
// subsystem answers which event. Start-up uses it with the real objects, tests with fakes.
#pragma once

#include <chrono>
#include <functional>

#include "agent/host_caps.h"
#include "clipboard/clipboard_routes.h"
#include "input/input_injector.h"
#include "screen/screen_engine.h"
#include "security/security_manager.h"
#include "session/agent_window.h"
#include "session/registers.h"
#include "session/router.h"

namespace kestrava {

struct SessionWiring {
  SecurityManager& security;
  TransportRegisters& registers;
  AgentWindow& window;
  // Without a screen engine no frame task runs and monitor and input events are ignored;
  // without an injector remote input is ignored.
  ScreenEngine* screen = nullptr;
  InputInjector* injector = nullptr;
  int fps = 12;
  HostFacts hostFacts;
  // The authentication's wait after repeated failures (the read loop waits there).
  std::function<void(std::chrono::milliseconds)> authSleep;
  // Stops the sound capture; empty while there is none.
  std::function<void()> stopSound;
  // Without all three the clipboard events are ignored.
  Clipboard* clipboard = nullptr;
  ClipboardOffer* clipboardOffer = nullptr;
  DropNotifier* drops = nullptr;
  // The v2 download of an offered file; empty while there is none.
  StartDownload startDownload;
};

// The router's gate is the security manager's authorisation.
EventRouter newSessionRouter(const SecurityManager& security);

void wireSessionEvents(EventRouter& router, const SessionWiring& w);

}  // namespace kestrava
