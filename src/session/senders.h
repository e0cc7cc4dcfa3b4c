// The session's senders of the events it emits on its own initiative: screen frames, sound
// packets, and the file transfer's control messages and chunks.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/error.h"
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

}  // namespace kestrava
