// Engine.IO 4 / Socket.IO framing, reduced to what the agent speaks: the connect packet, the
// room join, events with a JSON payload, binary events with one attachment, and ping/pong.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <type_traits>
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

// A message with a fixed layout: each "%v" of the layout takes one value as JSON text. A text
// value is always quoted and escaped (identical bytes for ordinary text, well-formed JSON for any
// text), a flag is true/false, a JSON value is its encoding; so no value can go in unescaped.
// The number of "%v" must match the number of values, or the call does not compile.
namespace layout_detail {
consteval std::size_t countSlots(std::string_view layout) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < layout.size(); ++i)
    if (layout[i] == '%' && layout[i + 1] == 'v') ++n;
  return n;
}
template <std::size_t N>
struct Layout {
  consteval Layout(const char* text) : text(text) {  // NOLINT(google-explicit-constructor)
    if (countSlots(this->text) != N) throw "fixed layout: the number of %v differs from the values";
  }
  std::string_view text;
};
inline std::string valueText(std::string_view s) { return jsonQuote(s); }
inline std::string valueText(const std::string& s) { return jsonQuote(s); }
inline std::string valueText(const char* s) { return jsonQuote(s); }
inline std::string valueText(bool b) { return b ? "true" : "false"; }
inline std::string valueText(const nlohmann::json& j) { return jsonDump(j); }
std::string fill(std::string_view layout, std::initializer_list<std::string> values);
}  // namespace layout_detail

template <class... V>
std::string fixedMessage(std::type_identity_t<layout_detail::Layout<sizeof...(V)>> layout,
                         const V&... values) {
  return layout_detail::fill(layout.text, {layout_detail::valueText(values)...});
}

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
