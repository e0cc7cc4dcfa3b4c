/*
 * Builds the Engine.IO v4 WebSocket URL for a server's Socket.IO endpoint.
 */
#include "session/websocket.h"

namespace kestrava {

std::string socketIOEndpoint(const std::string& server) {
  return "wss://" + server + "/socket.io/?EIO=4&transport=websocket";
}

}  // namespace kestrava
