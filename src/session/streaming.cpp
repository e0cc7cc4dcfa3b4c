#include "session/streaming.h"

#include <algorithm>

#include "base/stop_wait.h"

namespace kestrava {

using nlohmann::json;

Status sendScreenFrame(SessionWriter& writer, std::string_view packet) {
  return writer.emitBinaryEvent("screen:binary", nullptr, packet);
}

void sendAudioPacket(SessionWriter& writer, std::string_view packet) {
  (void)writer.emitBinaryEvent("audio:binary", nullptr, packet);
}

Status sendFileCtl(SessionWriter& writer, const json& message) {
  // The encoder replaces invalid UTF-8 instead of failing, so only the write can fail.
  return writer.emitEvent("file:ctl", message);
}

Status sendFileChunk(SessionWriter& writer, const json& metadata, std::string_view bytes) {
  return writer.emitBinaryEvent("file:chunk", &metadata, bytes);
}

FrameClock systemFrameClock() {
  return {
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
        return sleepUntilOrStopped(deadline, stop);
      },
  };
}

void runFrameLoop(int fps, std::stop_token stop, const SecurityManager& security, FrameSource& engine,
                  const ScreenFrameSender& send, const FrameClock& clock) {
  // At least 1 ns: above 1e9 fps the division gives zero, and the catch-up below divides by it.
  const std::chrono::nanoseconds period(std::max(1'000'000'000LL / std::max(fps, 1), 1LL));
  auto next = clock.now() + period;
  for (;;) {
    if (!clock.waitUntil(next, stop)) return;
    if (security.IsAuthorized.load()) {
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

json buildHostCaps(const SecurityManager& security, const ScreenEngine& screen, const HostFacts& facts) {
  return json{
      {"admin", facts.elevated ? facts.elevated() : false},
      {"audio", facts.soundActive ? facts.soundActive() : false},
      {"chamadoId", security.AccessID},
      {"clipboard", true},
      {"clipboardFiles", true},
      {"drives", facts.drives ? facts.drives() : std::vector<std::string>{}},
      {"fileProto", 2},
      {"hostname", facts.hostName ? facts.hostName() : std::string()},
      {"monitor", screen.ActiveMonitor()},
      {"monitors", screen.Monitors()},
      {"os", "Windows"},
      {"transfersDir", facts.transfersDir},
      {"unattended", security.UnattendedEnabled.load()},
  };
}

void sendHostCaps(SessionWriter& writer, const SecurityManager& security, const ScreenEngine& screen,
                  const HostFacts& facts) {
  if (!security.IsAuthorized.load()) return;
  (void)writer.emitEvent("host:caps", buildHostCaps(security, screen, facts));
}

}  // namespace kestrava
