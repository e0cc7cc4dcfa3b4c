/*
 * Checks that each sender writes its event as the expected frames through a SessionWriter over a
 * fake connection, and that once writes fail, the three Status-returning senders report it while
 * sendAudioPacket gives nothing back.
 */
#include "session/senders.h"

#include <gtest/gtest.h>

#include "session/fake_connection.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::FakeConnection;
using testing::WrittenFrame;

constexpr const char* kId = "123-456-789";
constexpr const char* kScreenHeader = R"(451-["screen:binary",{"_placeholder":true,"num":0}])";

// --- senders ------------------------------------------------------------------------------------

TEST(Senders, WriteTheirEventsThroughTheWriter) {
  auto conn = std::make_shared<FakeConnection>();
  SessionWriter w(conn);
  // The packet contains a zero byte, so its length 4 is passed to keep the whole packet.
  ASSERT_TRUE(sendScreenFrame(w, std::string("KV\x01\x00", 4)).ok());
  sendAudioPacket(w, "pcm");
  ASSERT_TRUE(sendFileCtl(w, json{{"t", "x1"}, {"kind", "ack"}, {"chamadoId", kId}}).ok());
  ASSERT_TRUE(sendFileChunk(w, json{{"t", "x1"}, {"seq", 3}}, "bytes").ok());
  // The file:ctl payload's keys come out in ascending order, chamadoId, kind, t, not in the order
  // they were built.
  EXPECT_EQ(conn->written(),
            (std::vector<WrittenFrame>{
                {false, kScreenHeader},
                {true, std::string("KV\x01\x00", 4)},
                {false, R"(451-["audio:binary",{"_placeholder":true,"num":0}])"},
                {true, "pcm"},
                {false, R"(42["file:ctl",{"chamadoId":"123-456-789","kind":"ack","t":"x1"}])"},
                {false, R"(451-["file:chunk",{"seq":3,"t":"x1"},{"_placeholder":true,"num":0}])"},
                {true, "bytes"},
            }));
  // From here on every write fails.
  conn->failWrites(true);
  EXPECT_FALSE(sendScreenFrame(w, "p").ok());
  EXPECT_FALSE(sendFileCtl(w, json::object()).ok());
  EXPECT_FALSE(sendFileChunk(w, json::object(), "b").ok());
  sendAudioPacket(w, "dropped");  // its error goes nowhere
}

}  // namespace
}  // namespace kestrava
