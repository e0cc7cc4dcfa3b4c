/*
 * Encodes and decodes the Socket.IO text packets the session uses. Every value placed into an
 * outgoing packet passes through jsonDump, which replaces invalid UTF-8 instead of throwing, so
 * encoding cannot fail; fixedMessage layouts are filled by fill with one JSON text per "%v".
 * Incoming text frames are classified by prefix, and the JSON array after the prefix is parsed
 * without exceptions and kept only with a string name and at least two elements.
 */
#include "session/socketio.h"

#include <fmt/format.h>

namespace kestrava {

using nlohmann::json;

std::string jsonDump(const json& value) {
  // Indent -1 gives compact output, and ensure_ascii false lets valid non-ASCII UTF-8 pass through
  // unescaped.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string jsonQuote(std::string_view s) { return jsonDump(json(std::string(s))); }

std::string jsonEscape(std::string_view s) {
  std::string q = jsonQuote(s);
  // Strips the two quotes jsonQuote always adds: a"b quotes to "a\"b" and comes back as a\"b.
  return q.substr(1, q.size() - 2);
}

namespace layout_detail {

std::string fill(std::string_view layout, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // Example: layout x%vy with the value "1" (quotes included) gives x"1"y; a "%v" left after the
    // values run out is copied literally.
    if (layout[i] == '%' && i + 1 < layout.size() && layout[i + 1] == 'v' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += layout[i];
    }
  }
  return out;
}

}  // namespace layout_detail

std::string buildConnectPacket(std::string_view accessId, std::string_view ticketCode,
                               bool machine) {
  return fixedMessage(
      R"(40{"role":"cliente","clientSession":{"chamadoId":%v,"ticketCode":%v,"machine":%v}})",
      accessId, ticketCode, machine);
}

std::string buildRoomJoin(std::string_view accessId) {
  return fixedMessage(R"(42["room:join",{"chamadoId":%v,"isHost":true}])", accessId);
}

std::string encodeEvent(std::string_view name, const json& payload) {
  return fmt::format("42[{},{}]", jsonQuote(name), jsonDump(payload));
}

std::string encodeBinaryEventHeader(std::string_view name, const json* metadata) {
  json arr = json::array();
  arr.push_back(std::string(name));
  // A null pointer or a JSON null leaves a two-element array of name and placeholder, as screen
  // and audio frames use.
  if (metadata != nullptr && !metadata->is_null()) arr.push_back(*metadata);
  arr.push_back(json{{"_placeholder", true}, {"num", 0}});
  return "451-" + jsonDump(arr);
}

FrameKind classifyTextFrame(std::string_view text) {
  // Ping and pong match only the exact one-character frame; anything longer falls to the prefix
  // checks.
  if (text == "2") return FrameKind::Ping;
  if (text == "3") return FrameKind::Pong;
  if (text.starts_with("451-")) return FrameKind::BinaryEventHeader;
  if (text.starts_with("42")) return FrameKind::Event;
  return FrameKind::Other;
}

namespace {
std::optional<json> parseArray(std::string_view text) {
  // With no callback and exceptions off, malformed JSON yields a discarded value instead of
  // throwing.
  json arr = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (arr.is_discarded() || !arr.is_array() || arr.size() < 2 || !arr[0].is_string())
    return std::nullopt;
  return arr;
}
}  // namespace

std::optional<IncomingEvent> decodeEventArray(std::string_view text) {
  auto arr = parseArray(text);
  if (!arr) return std::nullopt;
  IncomingEvent ev;
  ev.name = (*arr)[0].get<std::string>();
  // A payload that is not an object, such as a string, is replaced by an empty object.
  ev.payload = (*arr)[1].is_object() ? std::move((*arr)[1]) : json::object();
  return ev;
}

std::optional<json> decodeChunkHeader(std::string_view text) {
  auto arr = parseArray(text);
  if (!arr || (*arr)[0].get<std::string>() != "file:chunk" || !(*arr)[1].is_object())
    return std::nullopt;
  return std::move((*arr)[1]);
}

}  // namespace kestrava
