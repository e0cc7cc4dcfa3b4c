#include "session/senders.h"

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

}  // namespace kestrava
