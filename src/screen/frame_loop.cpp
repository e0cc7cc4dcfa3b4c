#include "screen/frame_loop.h"

#include <algorithm>

#include "base/stop_wait.h"

namespace kestrava {

FrameClock systemFrameClock() {
  return {
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
        return sleepUntilOrStopped(deadline, stop);
      },
  };
}

void runFrameLoop(int fps, std::stop_token stop, const std::function<bool()>& authorised,
                  FrameSource& engine, const ScreenFrameSender& send, const FrameClock& clock) {
  // At least 1 ns: above 1e9 fps the division gives zero, and the catch-up below divides by it.
  const std::chrono::nanoseconds period(std::max(1'000'000'000LL / std::max(fps, 1), 1LL));
  auto next = clock.now() + period;
  for (;;) {
    if (!clock.waitUntil(next, stop)) return;
    if (authorised()) {
      Result<std::vector<std::string>> packets = engine.CaptureDeltas();
      if (packets.ok()) {
        for (const std::string& p : packets.value())
          if (!send(p)) return;  // the link is gone: no more frames for this session
      }
    }
    // Ticks that fell due meanwhile: the latest one waits and is taken at once, the rest are lost.
    const auto now = clock.now();
    next += period;
    if (next < now) next += ((now - next) / period) * period;
  }
}

}  // namespace kestrava
