// The per-session frame task: captures at the frame rate while the technician is authorised and
// hands each packet to the session's sender.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "screen/screen_engine.h"

namespace kestrava {

// The frame task's time: the real clocks in the agent, a virtual one in tests.
struct FrameClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Returns at `deadline` (true) or as soon as a stop is requested (false).
  std::function<bool(std::chrono::steady_clock::time_point deadline, std::stop_token stop)> waitUntil;
};
FrameClock systemFrameClock();

using ScreenFrameSender = std::function<Status(std::string_view packet)>;

// The frame task of one session. Ticks every 1 s / fps (whole nanoseconds, never 0); a tick that
// falls due while a capture or send is still running waits, and any further ones are lost, so a slow
// capture lowers the rate instead of building a backlog. On a tick, and only while the
// technician is authorised, the engine's packets are sent in order. Returns when `stop` is
// requested or at the first failed send (no more frames for this session then).
void runFrameLoop(int fps, std::stop_token stop, const std::function<bool()>& authorised,
                  FrameSource& engine, const ScreenFrameSender& send,
                  const FrameClock& clock = systemFrameClock());

}  // namespace kestrava
