// The technician's block of the customer's keyboard and mouse, kept alive by heartbeats. A
// watchdog that runs for the whole life of the agent lifts the block once the heartbeats stop,
// so a technician who goes away never leaves the customer locked out.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include "input/input_thread.h"
#include "session/agent_window.h"

namespace kestrava {

inline constexpr std::chrono::milliseconds kWatchdogTick{500};
inline constexpr std::chrono::milliseconds kHeartbeatTimeout{3000};
// How long a caller waits for the input thread to answer a block or a release.
inline constexpr std::chrono::milliseconds kBlockAnswerWait{1000};

// Heartbeat ages are measured on a monotonic clock: setting the wall clock must neither stretch
// nor cut a block.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

class InputBlock {
 public:
  InputBlock(InputThread& input, AgentWindow& window, const MonotonicClock& clock);
  // Stops the watchdog (the agent never does; tests do).
  ~InputBlock();
  InputBlock(const InputBlock&) = delete;
  InputBlock& operator=(const InputBlock&) = delete;

  // Asks the system to block or unblock and returns whether it accepted. A refused block changes
  // nothing; an unblock is recorded even when refused.
  bool SetBlockInput(bool block);
  // The time of the last heartbeat becomes now, blocked or not.
  void UpdateHeartbeat();
  bool blocked() const;

  // One round of the watchdog: lifts a block whose last heartbeat is more than 3 s old. True
  // when it lifted one.
  bool watchdogTick();
  // Runs watchdogTick every 500 ms until this object goes. Called once, at start-up.
  void StartInputWatchdog();

 private:
  InputThread& input_;
  AgentWindow& window_;
  const MonotonicClock& clock_;
  // Orders the calls that reach the system (technician, watchdog, end of session), so a
  // release cannot overtake a newer block; heartbeats never wait on it.
  std::mutex callMu_;
  mutable std::mutex stateMu_;
  bool blocked_ = false;
  std::chrono::steady_clock::time_point lastHeartbeat_{};
  std::jthread watchdog_;
};

}  // namespace kestrava
