/*
 * Parses the Engine.IO open packet into a silence limit and runs the watch that enforces it. The
 * watch thread sleeps until the last packet's time plus the limit, rechecks the stored time on
 * waking, and calls onSilence once if no later packet moved it; packetArrived only stores a tick
 * count, so the read loop never waits on the watch.
 */
#include "session/keepalive.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"
#include "base/time_format.h"
#include "base/stop_wait.h"

namespace kestrava {

using Clock = std::chrono::steady_clock;

std::optional<std::chrono::milliseconds> pingDeadlineOf(std::string_view openPacket) {
  if (!openPacket.starts_with('0')) return std::nullopt;
  // Non-throwing parse: malformed JSON yields a discarded value, which the object check rejects.
  const auto open = nlohmann::json::parse(openPacket.substr(1), nullptr, /*allow_exceptions=*/false);
  if (!open.is_object()) return std::nullopt;
  long long total = 0;
  for (const char* key : {"pingInterval", "pingTimeout"}) {
    auto it = open.find(key);
    if (it == open.end() || !it->is_number_integer()) return std::nullopt;
    // Above a day neither value means anything but "no time-out"; the cap also keeps the sum
    // and the deadline arithmetic far from overflow.
    const long long ms = it->get<long long>();
    if (ms <= 0) return std::nullopt;
    // Example: 25000 and 20000 give 45000 ms; 999999999999 and 1 give 86400001 ms.
    total += std::min<long long>(ms, 86'400'000);
  }
  return std::chrono::milliseconds(total);
}

WatchClock systemWatchClock() {
  return {
      [] { return Clock::now(); },
      [](Clock::time_point deadline, std::stop_token stop) { return sleepUntilOrStopped(deadline, stop); },
  };
}

KeepaliveWatch::KeepaliveWatch(std::chrono::milliseconds limit, std::function<void()> onSilence,
                               WatchClock clock)
    : limit_(limit),
      onSilence_(std::move(onSilence)),
      clock_(std::move(clock)),
      lastPacket_(clock_.now().time_since_epoch().count()),
      thread_([this](std::stop_token stop) { run(stop); }) {}

KeepaliveWatch::~KeepaliveWatch() {
  thread_.request_stop();
  thread_.join();
}

std::string KeepaliveWatch::silenceMessage() const {
  return fmt::format("tempo limite do ping esgotado: nada recebido do servidor em {}",
                     formatDuration(limit_));
}

void KeepaliveWatch::packetArrived() { lastPacket_.store(clock_.now().time_since_epoch().count()); }

void KeepaliveWatch::run(std::stop_token stop) {
  for (;;) {
    const Clock::time_point deadline = Clock::time_point(Clock::duration(lastPacket_.load())) + limit_;
    // False means a stop was requested, by the destructor, so the thread returns without calling
    // onSilence.
    if (!clock_.waitUntil(deadline, stop)) return;
    // A packet that came while we slept moved the deadline on: wait for the new one.
    if (clock_.now() < Clock::time_point(Clock::duration(lastPacket_.load())) + limit_) continue;
    expired_.store(true);
    onSilence_();
    return;
  }
}

}  // namespace kestrava
