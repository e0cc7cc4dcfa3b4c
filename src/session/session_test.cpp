/*
 * Runs runActiveSession synchronously over a fake connection preloaded with frames and a final
 * read error, then checks what was written, what the window and registers recorded, and what a
 * recording handler received. The tests cover the opening and going online, a failed first read,
 * failed opening writes, ping answers among junk frames, the single-use chunk header, and
 * SessionWriter under two writer threads and under a failed header write.
 */
#include "session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "session/fake_connection.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

using testing::FakeConnection;
using testing::RecordingWindow;
using testing::WrittenFrame;
using ::testing::ElementsAre;

// Events are stored as name plus dumped payload, so order and payload are checked in one
// assertion.
class RecordingHandler : public SessionHandler {
 public:
  void onSessionStart(std::shared_ptr<SessionWriter> w) override { writer = std::move(w); }
  void onEvent(const IncomingEvent& e) override { events.push_back(e.name + " " + e.payload.dump()); }
  void onChunk(const nlohmann::json& header, std::string attachment) override {
    chunks.push_back(header.dump() + " " + attachment);
  }
  void onSessionEnd() override { ended = true; }

  std::shared_ptr<SessionWriter> writer;
  std::vector<std::string> events;
  std::vector<std::string> chunks;
  bool ended = false;
};

struct SessionFixture : ::testing::Test {
  // Blocks until the loop reads the queued read error; each test pushes one last so run() returns.
  void run() { runActiveSession(conn, {"123-456-789", false}, registers, window, handler); }

  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  RecordingWindow window;
  TransportRegisters registers;
  RecordingHandler handler;
};

TEST_F(SessionFixture, OpensWithConnectPacketAndRoomJoinThenGoesOnline) {
  // The connect packet is expected to carry this code trimmed and upper-cased.
  registers.setTicketCode("  abc-123 ");
  conn->pushText("0{\"sid\":\"x\"}");
  conn->pushReadError("fim");
  run();
  auto w = conn->written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].data,
            "40{\"role\":\"cliente\",\"clientSession\":{\"chamadoId\":\"123-456-789\","
            "\"ticketCode\":\"ABC-123\",\"machine\":false}}");
  EXPECT_EQ(w[1].data, "42[\"room:join\",{\"chamadoId\":\"123-456-789\",\"isHost\":true}]");
  EXPECT_THAT(window.events(), ElementsAre("online", "status:● ONLINE"));
  EXPECT_TRUE(registers.isOnline());
  EXPECT_TRUE(handler.ended);
}

// No open packet arrives, so nothing is written and the agent stays offline, yet the handler still
// gets its end call.
TEST_F(SessionFixture, FailedFirstReadSkipsTheOpening) {
  conn->pushReadError("recusada");
  run();
  EXPECT_TRUE(conn->written().empty());
  EXPECT_FALSE(registers.isOnline());
  EXPECT_TRUE(handler.ended);
}

// Both opening writes fail, so the window records nothing and the registers stay offline.
TEST_F(SessionFixture, FailedOpeningWriteLeavesTheAgentOffline) {
  conn->failWrites(true);
  conn->pushText("0{}");
  conn->pushText("42[\"x\",{}]");
  conn->pushReadError("fim");
  run();
  EXPECT_FALSE(registers.isOnline());
  EXPECT_TRUE(window.events().empty());
  EXPECT_EQ(handler.events.size(), 1u);  // the read loop still runs until the read fails
}

// Trace: the pings at the two "2" frames give w[2] and w[3]; the "3" pong, the bad JSON, the
// one-element array, "6", "40", "41" and the stray binary frame are ignored; the string payload of
// "x" becomes {}.
TEST_F(SessionFixture, AnswersEachPingOnceAndIgnoresJunk) {
  conn->pushText("0{}");
  conn->pushText("2");
  conn->pushText("3");
  conn->pushText("42[oops");
  conn->pushText("42[\"proc:list\"]");
  conn->pushText("6");
  conn->pushText("40");
  conn->pushText("41");
  conn->pushBinary("stray attachment");
  conn->pushText("2");
  conn->pushText("42[\"proc:list\",{}]");
  conn->pushText("42[\"x\",\"not an object\"]");
  conn->pushReadError("fim");
  run();
  auto w = conn->written();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[2], (WrittenFrame{false, "3"}));
  EXPECT_EQ(w[3], (WrittenFrame{false, "3"}));
  EXPECT_THAT(handler.events, ElementsAre("proc:list {}", "x {}"));
  EXPECT_TRUE(handler.chunks.empty());
}

// The screen:binary header is refused, so its binary frame is dropped; the second file:chunk
// header replaces the first, a ping between them keeps it armed, and the binary frame after DATA
// finds it used.
TEST_F(SessionFixture, ChunkHeaderArmsOnlyTheNextBinaryFrame) {
  conn->pushText("0{}");
  conn->pushText(R"(451-["screen:binary",{"t":"no"},{"_placeholder":true,"num":0}])");
  conn->pushBinary("ignored: wrong event name");
  conn->pushText(R"(451-["file:chunk",{"t":"old"},{"_placeholder":true,"num":0}])");
  conn->pushText(R"(451-["file:chunk",{"t":"new"},{"_placeholder":true,"num":0}])");
  conn->pushText("2");  // text in between leaves the header armed
  conn->pushBinary("DATA");
  conn->pushBinary("ignored: header already used");
  conn->pushReadError("fim");
  run();
  EXPECT_THAT(handler.chunks, ElementsAre(R"({"t":"new"} DATA)"));
}

// 200 binary events of two frames each plus 200 text events make 600 frames; every "451-" header
// must be followed directly by a binary frame.
TEST(SessionWriter, BinaryEventFramesStayAdjacentUnderConcurrentWriters) {
  auto conn = std::make_shared<FakeConnection>();
  SessionWriter writer(conn);
  constexpr int kPerThread = 200;
  std::thread binary([&] {
    for (int i = 0; i < kPerThread; ++i)
      ASSERT_TRUE(writer.emitBinaryEvent("screen:binary", nullptr, "JPEG"));
  });
  std::thread text([&] {
    for (int i = 0; i < kPerThread; ++i)
      ASSERT_TRUE(writer.emitEvent("proc:list_resp", nlohmann::json::object()));
  });
  binary.join();
  text.join();
  auto w = conn->written();
  ASSERT_EQ(w.size(), 3u * kPerThread);
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i].data.starts_with("451-")) {
      ASSERT_LT(i + 1, w.size());
      EXPECT_TRUE(w[i + 1].binary) << "frame " << i + 1 << " came between a header and its attachment";
    }
  }
}

TEST(SessionWriter, FailedHeaderWriteSkipsTheAttachment) {
  auto conn = std::make_shared<FakeConnection>();
  conn->failWrites(true);
  SessionWriter writer(conn);
  // The header write fails, so the attachment is never attempted and nothing is recorded.
  EXPECT_FALSE(writer.emitBinaryEvent("screen:binary", nullptr, "JPEG"));
  conn->failWrites(false);
  EXPECT_TRUE(conn->written().empty());
}

}  // namespace
}  // namespace kestrava
