// Wires every subsystem's events into the session's router: the one place that knows which
// subsystem answers which event. Start-up uses it with the real objects, tests with fakes.
#pragma once

#include <chrono>
#include <functional>

#include "agent/host_caps.h"
#include "config/elevation_flow.h"
#include "clipboard/clipboard_routes.h"
#include "input/input_injector.h"
#include "input/input_block.h"
#include "input/input_thread.h"
#include "process/process_table.h"
#include "screen/screen_engine.h"
#include "security/security_manager.h"
#include "session/agent_window.h"
#include "session/registers.h"
#include "session/router.h"
#include "sound/audio_engine.h"
#include "transfer/transfer_manager.h"
#include "transfer/v2_engine.h"

namespace kestrava {

struct SessionWiring {
  SecurityManager& security;
  TransportRegisters& registers;
  AgentWindow& window;
  // Without a screen engine no frame task runs and monitor and input events are ignored;
  // without the input thread remote input is ignored.
  ScreenEngine* screen = nullptr;
  InputThread* input = nullptr;
  // Without them block_input and proc events are not handled.
  InputBlock* inputBlock = nullptr;
  ProcessTable* processes = nullptr;
  // Without a sound engine audio:set is ignored.
  AudioEngine* sound = nullptr;
  // Without a transfer manager file:transfer is ignored.
  FileTransferManager* transfers = nullptr;
  int fps = 12;
  HostFacts hostFacts;
  // The authentication's wait after repeated failures (the read loop waits there).
  std::function<void(std::chrono::milliseconds)> authSleep;
  // Stops the sound capture; empty: the sound engine's Stop, when there is one.
  std::function<void()> stopSound;
  // The elevated relaunch that host:elevate asks for, with the server address it hands on;
  // without it the event is not handled.
  ElevationFlow* elevation = nullptr;
  std::string server;
  // Runs the handoff's consent question on a task no session waits for; empty: a detached thread.
  std::function<void(std::function<void()>)> spawnFlow;
  // The second transfer protocol; without it file:ctl and file:chunk are ignored.
  V2Transfers* transfersV2 = nullptr;
  // Without all three the clipboard events are ignored.
  Clipboard* clipboard = nullptr;
  ClipboardOffer* clipboardOffer = nullptr;
  DropNotifier* drops = nullptr;
  // The v2 download of an offered file; empty while there is none.
  StartDownload startDownload;
  // The logon-screen agent: nobody can answer a dialog there.
  bool logonScreen = false;
};

// The router's gate is the security manager's authorisation.
EventRouter newSessionRouter(const SecurityManager& security);

void wireSessionEvents(EventRouter& router, const SessionWiring& w);

}  // namespace kestrava
