// One signalling session: the opening (connect packet, room join), the serialised writers, and
// the read loop that answers pings and routes events. Runs on the supervisor's task.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "session/keepalive.h"
#include "session/registers.h"
#include "session/socketio.h"
#include "session/websocket.h"

namespace kestrava {

// The writers bound to one connection. Every write after the room join goes through here, so
// frames never interleave and a binary event's two frames stay adjacent.
class SessionWriter {
 public:
  explicit SessionWriter(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Status writeText(std::string_view text);
  // "451-" header then the attachment, under one hold of the writer lock.
  Status emitBinaryEvent(std::string_view name, const nlohmann::json* metadata,
                         std::string_view attachment);
  // "42[name,payload]"; the payload is encoded before the lock is taken.
  Status emitEvent(std::string_view name, const nlohmann::json& payload);

 private:
  ConnectionPtr conn_;
  std::mutex writerMu_;
};

// What a session does with what it reads. The read loop itself handles pings, pongs, junk and
// the pending chunk header; everything else comes here, in arrival order.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // Called once the writers exist, before the read loop starts.
  virtual void onSessionStart(std::shared_ptr<SessionWriter> writer) {}
  virtual void onEvent(const IncomingEvent& event) {}
  // A binary frame that followed a "451-" file:chunk header.
  virtual void onChunk(const nlohmann::json& header, std::string attachment) {}
  // Called when the read failed, after the closing log line.
  virtual void onSessionEnd() {}
};

struct SessionConfig {
  std::string accessId;
  bool machine = false;  // logon-screen mode: the machine identity is present
  WatchClock pingClock = systemWatchClock();  // of the ping time-out; tests hand in their own
};

// Runs one session on an open connection and returns when the connection can no longer be read.
void runActiveSession(const ConnectionPtr& conn, const SessionConfig& config,
                      TransportRegisters& registers, AgentWindow& window, SessionHandler& handler);

}  // namespace kestrava
