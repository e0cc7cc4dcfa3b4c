// Engine.IO / Socket.IO text packets as the server sends them: the frame kinds, the event array,
// the binary-attachment header and the open packet's ping timing. What the agent decodes it can
// encode again, and the encoding decodes to the same event.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/keepalive.h"
#include "session/socketio.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

using kestrava::fuzz::check;

bool isUtf8(std::string_view s) {
  try {
    (void)json(std::string(s)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrava;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  switch (classifyTextFrame(text)) {
    case FrameKind::Event:
      if (auto ev = decodeEventArray(text.substr(2))) {
        check(ev->payload.is_object(), "payload is an object");
        const std::string again = encodeEvent(ev->name, ev->payload);
        check(classifyTextFrame(again) == FrameKind::Event, "re-encoded event kind");
        auto back = decodeEventArray(std::string_view(again).substr(2));
        check(back && back->name == ev->name && back->payload == ev->payload,
              "decode(encode(event)) == event");
      }
      break;
    case FrameKind::BinaryEventHeader:
      if (auto header = decodeChunkHeader(text.substr(4))) {
        check(header->is_object(), "chunk header is an object");
        const std::string again = encodeBinaryEventHeader("file:chunk", &*header);
        auto back = decodeChunkHeader(std::string_view(again).substr(4));
        check(back && *back == *header, "decode(encode(header)) == header");
      }
      break;
    default:
      break;
  }
  // Either prefix applied to any text: the decoders refuse or decode, never more.
  (void)decodeEventArray(text);
  (void)decodeChunkHeader(text);

  if (auto limit = pingDeadlineOf(text)) {
    check(limit->count() >= 2 && limit->count() <= 2 * 86'400'000LL, "ping deadline in range");
  }

  // The fixed layouts the agent sends carry any text as well-formed JSON with the same value.
  const std::size_t cut = size / 2;
  const std::string_view a = text.substr(0, cut), b = text.substr(cut);
  const std::string connect = buildConnectPacket(a, b, size % 2 == 1);
  json doc = json::parse(connect.substr(2), nullptr, false);
  check(connect.starts_with("40") && doc.is_object(), "connect packet is JSON");
  if (isUtf8(a) && isUtf8(b)) {
    check(doc["clientSession"]["chamadoId"] == std::string(a) &&
              doc["clientSession"]["ticketCode"] == std::string(b),
          "connect packet carries the texts");
  }
  auto join = decodeEventArray(std::string_view(buildRoomJoin(a)).substr(2));
  check(join && join->name == "room:join", "room join decodes");
  if (isUtf8(a)) check(join->payload["chamadoId"] == std::string(a), "room join carries the id");
  if (isUtf8(text)) {
    auto ev = decodeEventArray(std::string_view(encodeEvent(text, json::object())).substr(2));
    check(ev && ev->name == text, "any event name survives");
  }
  return 0;
}
