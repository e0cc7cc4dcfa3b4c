#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>

namespace kestrava {

// How late a stoppable sleep may notice a stop request.
inline constexpr std::chrono::milliseconds kStopPollSlice{10};

// Sleeps until `deadline` or until a stop is requested; true when the deadline came first.
//
// The token is polled in short slices rather than woken through a stop callback on a condition
// variable: with the MinGW runtime a stop request that raced the wait's own timeout once left a
// stopping thread blocked for good, and a stop noticed one slice late costs nothing here.
inline bool sleepUntilOrStopped(std::chrono::steady_clock::time_point deadline,
                                const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kStopPollSlice));
  }
}

inline bool sleepForOrStopped(std::chrono::steady_clock::duration d, const std::stop_token& stop) {
  return sleepUntilOrStopped(std::chrono::steady_clock::now() + d, stop);
}

}  // namespace kestrava
