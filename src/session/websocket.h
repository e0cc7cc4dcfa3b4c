// One WebSocket connection to the signalling server. One reader; writers serialise themselves
// through the session's writer lock, so implementations need only allow a read concurrent with
// a write.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrava {

struct WsMessage {
  static constexpr int kText = 1;    // RFC 6455 opcodes
  static constexpr int kBinary = 2;
  std::optional<Error> error;  // set when the read failed; the connection is then unusable
  int msgType = -1;            // kText or kBinary; -1 when no message had begun
  std::string data;

  bool ok() const { return !error.has_value(); }
  bool binary() const { return msgType == kBinary; }
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  virtual WsMessage Read() = 0;
  virtual Status WriteText(std::string_view text) = 0;
  virtual Status WriteBinary(std::string_view bytes) = 0;
  // Tears the network link down without a closing handshake; a blocked Read then fails.
  virtual void Close() = 0;
};

using ConnectionPtr = std::shared_ptr<WebSocketConnection>;
using Dialer = std::function<Result<ConnectionPtr>(const std::string& server)>;

// The platform's dialler (WinHTTP on Windows): direct TCP, TLS verified against the system's
// roots and the host name, the WebSocket opening handshake, all within 8 seconds.
Result<ConnectionPtr> dialSocketIO(const std::string& server);

}  // namespace kestrava
