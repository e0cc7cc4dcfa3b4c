// Engine.IO 4 / Socket.IO framing, reduced to what the agent speaks: the connect packet, the
// room join, events with a JSON payload, binary events with one attachment, and ping/pong.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrava {

// A string as a JSON string body (no surrounding quotes): identical bytes for ordinary text,
// escaped quotes, backslashes and control characters otherwise; invalid UTF-8 replaced.
std::string jsonEscape(std::string_view s);
// The same, with the surrounding quotes.
std::string jsonQuote(std::string_view s);
// A JSON value as text; invalid UTF-8 in strings is replaced instead of throwing.
std::string jsonDump(const nlohmann::json& value);

std::string buildConnectPacket(std::string_view accessId, std::string_view ticketCode,
                               bool machine);
std::string buildRoomJoin(std::string_view accessId);

// "42[" + quoted name + "," + payload + "]"; a payload map's keys come out in ascending order.
std::string encodeEvent(std::string_view name, const nlohmann::json& payload);

// The "451-" text frame of a binary event with one attachment; `metadata` may be null.
std::string encodeBinaryEventHeader(std::string_view name, const nlohmann::json* metadata);

struct IncomingEvent {
  std::string name;
  nlohmann::json payload;  // always an object; empty when the frame carried something else
};

enum class FrameKind { Ping, Pong, Event, BinaryEventHeader, Other };

FrameKind classifyTextFrame(std::string_view text);

// Decodes the JSON array of a "42" frame (after the prefix). Dropped (nullopt) when not valid
// JSON, not an array, shorter than two elements, or named by something other than a string.
std::optional<IncomingEvent> decodeEventArray(std::string_view json);

// Decodes a "451-" frame's array: kept only for "file:chunk" with an object as second element,
// which is returned as the pending chunk header.
std::optional<nlohmann::json> decodeChunkHeader(std::string_view json);

}  // namespace kestrava
