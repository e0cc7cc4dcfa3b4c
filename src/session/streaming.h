// What a session sends on its own initiative: screen frames from the per-session frame task,
// sound packets, the capability report, and the file transfer's control messages and chunks.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "screen/screen_engine.h"
#include "security/security_manager.h"
#include "session/session.h"

namespace kestrava {

// "screen:binary" with the frame packet as its attachment.
Status sendScreenFrame(SessionWriter& writer, std::string_view packet);
// "audio:binary" with one sound packet; a failed write is dropped.
void sendAudioPacket(SessionWriter& writer, std::string_view packet);
// A "file:ctl" event carrying the map.
Status sendFileCtl(SessionWriter& writer, const nlohmann::json& message);
// "file:chunk" with its metadata and the chunk's bytes.
Status sendFileChunk(SessionWriter& writer, const nlohmann::json& metadata, std::string_view bytes);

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
void runFrameLoop(int fps, std::stop_token stop, const SecurityManager& security, FrameSource& engine,
                  const ScreenFrameSender& send, const FrameClock& clock = systemFrameClock());

// Where the capability report reads the facts that are not the session's own.
struct HostFacts {
  std::function<bool()> elevated;
  std::function<bool()> soundActive;  // empty: this build has no sound capture
  std::function<std::vector<std::string>()> drives;
  std::function<std::string()> hostName;  // empty text when unreadable
  std::string transfersDir;
};

#ifdef _WIN32
// isElevated, GetLogicalDrives, the DNS host name and the transfer folder rule.
HostFacts systemHostFacts();
#endif

// The 13 fields of host:caps, keys in ascending order.
nlohmann::json buildHostCaps(const SecurityManager& security, const ScreenEngine& screen,
                             const HostFacts& facts);
// Sends host:caps when the technician is authorised; nothing otherwise. Write errors are dropped.
void sendHostCaps(SessionWriter& writer, const SecurityManager& security, const ScreenEngine& screen,
                  const HostFacts& facts);

}  // namespace kestrava
