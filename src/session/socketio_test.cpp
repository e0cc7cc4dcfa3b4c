/*
 * Tests the Socket.IO text framing helpers. The packet builders must give the exact byte layout,
 * and any value they insert must stay a single JSON string. Event payload keys must come out
 * sorted, and the binary attachment placeholder must come last. The frame classifier must map raw
 * text to its kind, and the decoders must return nothing for malformed input instead of a partial
 * event.
 */
#include "session/socketio.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

using nlohmann::json;

TEST(SocketIOFraming, ConnectPacketAndRoomJoinKeepTheirExactLayout) {
  // The "40" prefix is followed directly by the JSON object, and the machine flag is written as a
  // JSON literal, not as a string.
  EXPECT_EQ(buildConnectPacket("123-456-789", "ABC-1234", false),
            "40{\"role\":\"cliente\",\"clientSession\":{\"chamadoId\":\"123-456-789\","
            "\"ticketCode\":\"ABC-1234\",\"machine\":false}}");
  // An empty ticket code still appears as an empty string member rather than being left out.
  EXPECT_EQ(buildConnectPacket("123-456-789", "", true),
            "40{\"role\":\"cliente\",\"clientSession\":{\"chamadoId\":\"123-456-789\","
            "\"ticketCode\":\"\",\"machine\":true}}");
  EXPECT_EQ(buildRoomJoin("123-456-789"),
            "42[\"room:join\",{\"chamadoId\":\"123-456-789\",\"isHost\":true}]");
}

TEST(SocketIOFraming, InsertedValuesAreEscapedSoTheyCannotReshapeThePacket) {
  // A value with a quote must stay one string, not add a member.
  std::string packet = buildConnectPacket("x\",\"machine\":true,\"y\":\"", "t\\", false);
  // substr(2) drops the two-character "40" prefix so that the rest parses as plain JSON.
  json parsed = json::parse(packet.substr(2));
  EXPECT_EQ(parsed["clientSession"]["chamadoId"], "x\",\"machine\":true,\"y\":\"");
  EXPECT_EQ(parsed["clientSession"]["ticketCode"], "t\\");
  EXPECT_EQ(parsed["clientSession"]["machine"], false);
  // Exactly three members shows that the quotes in the input neither added a key nor overrode
  // machine.
  EXPECT_EQ(parsed["clientSession"].size(), 3u);
  json join = json::parse(buildRoomJoin("a\"b").substr(2));
  EXPECT_EQ(join[1]["chamadoId"], "a\"b");
  EXPECT_EQ(jsonEscape("Olá, técnico"), "Olá, técnico");  // UTF-8 passes through unchanged
}

TEST(FixedMessage, EveryKindOfValueIsInsertedAsJson) {
  const json options = json::array({json{{"code", 7}, {"color", "Verde"}}});
  // Each %v takes the next argument in order: text is quoted and escaped, a bool becomes a
  // literal, and a json value is dumped as it is.
  EXPECT_EQ(fixedMessage(R"(42["x",{"a":%v,"b":%v,"c":%v,"d":%v}])", "texto", std::string("t\"q\""),
                         false, options),
            R"(42["x",{"a":"texto","b":"t\"q\"","c":false,"d":[{"code":7,"color":"Verde"}]}])");
  // Control characters and invalid UTF-8 still give well-formed JSON.
  const std::string hostile = "a\n\x01\xff\"}]";
  // The input mixes a newline, a control byte, an invalid UTF-8 byte and closing brackets, yet it
  // must parse as one member holding a string.
  json parsed = json::parse(fixedMessage(R"({"v":%v})", hostile));
  EXPECT_EQ(parsed.size(), 1u);
  EXPECT_TRUE(parsed["v"].is_string());
  // A "%" that is not a slot stays as written.
  EXPECT_EQ(fixedMessage(R"({"p":"50%","v":%v})", true), R"({"p":"50%","v":true})");
}

TEST(SocketIOFraming, EventPayloadKeysComeOutInAscendingOrder) {
  json payload = {{"error", ""}, {"enabled", true}, {"chamadoId", "1"}};
  // The keys go in as error, enabled, chamadoId and come out sorted as chamadoId, enabled, error.
  EXPECT_EQ(encodeEvent("audio:status", payload),
            "42[\"audio:status\",{\"chamadoId\":\"1\",\"enabled\":true,\"error\":\"\"}]");
}

TEST(SocketIOFraming, BinaryEventHeaderPutsThePlaceholderLast) {
  // "451-" marks a binary event with one attachment; with no metadata the array holds only the
  // name and the placeholder.
  EXPECT_EQ(encodeBinaryEventHeader("screen:binary", nullptr),
            "451-[\"screen:binary\",{\"_placeholder\":true,\"num\":0}]");
  json meta = {{"t", "x"}, {"seq", 3}};
  // The metadata object sits between the event name and the placeholder, with its own keys sorted.
  EXPECT_EQ(encodeBinaryEventHeader("file:chunk", &meta),
            "451-[\"file:chunk\",{\"seq\":3,\"t\":\"x\"},{\"_placeholder\":true,\"num\":0}]");
}

TEST(SocketIOFraming, ClassifiesTextFrames) {
  struct Case {
    const char* text;
    FrameKind kind;
  } cases[] = {
      {"2", FrameKind::Ping},          {"3", FrameKind::Pong},
      {"2probe", FrameKind::Other},    {"42[\"a\",{}]", FrameKind::Event},
      {"451-[]", FrameKind::BinaryEventHeader}, {"40", FrameKind::Other},
      {"41", FrameKind::Other},        {"6", FrameKind::Other},
      {"", FrameKind::Other},          {"43[\"a\"]", FrameKind::Other},
  };
  // Only a bare "2" or "3" is a ping or pong, so "2probe", "40", "41", "6", "43" and empty text
  // all fall to Other.
  for (const auto& c : cases) EXPECT_EQ(classifyTextFrame(c.text), c.kind) << c.text;
}

TEST(SocketIOFraming, DecodesEventsAndDropsMalformedOnes) {
  auto ev = decodeEventArray(R"(["proc:list",{"a":1}])");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "proc:list");
  EXPECT_EQ(ev->payload, json({{"a", 1}}));

  // A payload that is not an object is still accepted, but it is replaced by an empty object.
  auto nonObject = decodeEventArray(R"(["proc:list",[1,2]])");
  ASSERT_TRUE(nonObject);
  EXPECT_TRUE(nonObject->payload.is_object());
  EXPECT_TRUE(nonObject->payload.empty());

  // A missing payload, unparsable text, a non-string name, a non-array root and empty input all
  // give no event.
  for (const char* bad : {R"(["proc:list"])", "[oops", R"([1,{}])", "{}", "", R"("x")"})
    EXPECT_FALSE(decodeEventArray(bad)) << bad;
}

TEST(SocketIOFraming, OnlyFileChunkHeadersWithAnObjectArmTheChunk) {
  // The result is the metadata object, the second element, and the placeholder is ignored.
  auto header = decodeChunkHeader(R"(["file:chunk",{"t":"x","seq":1},{"_placeholder":true,"num":0}])");
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)["t"], "x");
  // Any other event name, or metadata that is not an object, gives nothing.
  EXPECT_FALSE(decodeChunkHeader(R"(["screen:binary",{"t":"x"}])"));
  EXPECT_FALSE(decodeChunkHeader(R"(["file:chunk","x"])"));
  EXPECT_FALSE(decodeChunkHeader("not json"));
}

}  // namespace
}  // namespace kestrava
