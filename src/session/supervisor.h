// The connection supervisor: dials, runs one session per connection, and redials for ever,
// 3 s after a failed dial and 2 s after a session.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "session/registers.h"
#include "session/websocket.h"

namespace kestrava {

struct SupervisorHooks {
  Dialer dial;
  // Runs one session on the connection; returns when it can no longer be read.
  std::function<void(const ConnectionPtr&)> runSession;
  // Stops the sound capture when a session ends.
  std::function<void()> stopSound;
  // Waits, or returns early when stop is requested (tests end the loop this way).
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
};

inline constexpr std::chrono::milliseconds kRedialAfterFailure{3000};
inline constexpr std::chrono::milliseconds kRedialAfterSession{2000};

// Never returns unless `stop` is requested.
void runNetworkSupervisor(const std::string& server, TransportRegisters& registers,
                          AgentWindow& window, const SupervisorHooks& hooks,
                          std::stop_token stop = {});

// Sleeps, or returns within a poll slice once stop is requested.
void sleepFor(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace kestrava
