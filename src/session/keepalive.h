// Engine.IO's ping time-out on the agent's side. The server promises in its open packet to send
// something (at least a ping) every pingInterval and allows pingTimeout for a late one; a link
// from which nothing at all arrives for pingInterval + pingTimeout is dead, even when the network
// dropped it silently and no read would ever fail. The watch then closes the connection, which
// fails the blocked read and ends the session the usual way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace kestrava {

// pingInterval + pingTimeout of an open packet ("0" + JSON object); nullopt when the packet is
// not one or either value is missing, not an integer, or not positive.
std::optional<std::chrono::milliseconds> pingDeadlineOf(std::string_view openPacket);

// The watch's time: the real clock in the agent, a manual one in tests.
struct WatchClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Returns at `deadline` (true) or as soon as a stop is requested (false).
  std::function<bool(std::chrono::steady_clock::time_point deadline, std::stop_token stop)> waitUntil;
};
WatchClock systemWatchClock();

// Calls `onSilence` once, from a thread of its own, when no packet was reported for `limit`
// (counted from construction). Destruction stops the watch and waits for its thread.
class KeepaliveWatch {
 public:
  KeepaliveWatch(std::chrono::milliseconds limit, std::function<void()> onSilence,
                 WatchClock clock = systemWatchClock());
  ~KeepaliveWatch();
  KeepaliveWatch(const KeepaliveWatch&) = delete;
  KeepaliveWatch& operator=(const KeepaliveWatch&) = delete;

  // The read loop got a packet (any packet: a ping, an event, a binary frame).
  void packetArrived();
  // Whether the watch has found the link silent (and called onSilence).
  bool expired() const { return expired_.load(); }
  // The read error a session reports for a link the watch closed.
  std::string silenceMessage() const;

 private:
  void run(std::stop_token stop);

  const std::chrono::milliseconds limit_;
  const std::function<void()> onSilence_;
  const WatchClock clock_;
  std::atomic<std::chrono::steady_clock::rep> lastPacket_;
  std::atomic<bool> expired_{false};
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace kestrava
