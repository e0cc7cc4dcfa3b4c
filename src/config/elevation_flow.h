// The customer's consent to an elevated relaunch, asked from the window's button or for the
// technician's host:elevate, and the relaunch itself. One question at a time: a second request
// while one is open (or after a relaunch has started) is logged and dropped, so that two
// accepted questions never start two elevated agents.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/relaunch_handoff.h"
#include "session/agent_window.h"
#include "session/router.h"

namespace kestrava {

struct ElevationDeps {
  AgentWindow& window;
  // Writes the handoff and starts the elevated copy (relaunchElevated in the product).
  std::function<Status(const LaunchHandoff&)> relaunch;
  // After a successful relaunch: a short pause, then the end of this process (waitForRelaunch).
  std::function<void()> exitAfterRelaunch;
  // Runs a flow on a task of its own that no session waits for (the question may stay open
  // after the session that asked has ended).
  std::function<void(std::function<void()>)> spawn;
};

class ElevationFlow {
 public:
  explicit ElevationFlow(ElevationDeps deps) : d_(std::move(deps)) {}
  ElevationFlow(const ElevationFlow&) = delete;
  ElevationFlow& operator=(const ElevationFlow&) = delete;

  // Starts promptElevation on its own task; false (and a log line) when one is under way.
  bool start(const LaunchHandoff& handoff);

  // The whole dialogue, on the calling thread; false when one is under way already.
  bool promptElevation(const LaunchHandoff& handoff);

 private:
  void run(const LaunchHandoff& handoff);  // with the flag taken

  ElevationDeps d_;
  std::atomic<bool> busy_{false};
};

// host:elevate: authorised; hands the session's credentials to the flow.
std::vector<EventRoute> elevationRoutes(ElevationFlow& flow, std::function<LaunchHandoff()> current);

// The relaunch of the product: the handoff written, then this executable started with
// "-relaunch" through the elevation prompt. Windows only.
Status relaunchElevated(const LaunchHandoffFiles& files, const LaunchHandoff& handoff);
// Pauses 500 ms, then ends the process with status 0. Windows only.
[[noreturn]] void waitForRelaunch();

}  // namespace kestrava
