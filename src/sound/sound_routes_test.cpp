/*
 * Drives the audio:set route through a real read loop over a fake connection on its own thread.
 * Each sent event is followed by a ping, and the helper waits for the pong, so checks run after
 * the handler has finished. Replies are picked out of the written frames: audio:status events as
 * JSON, and audio blocks as a placeholder text frame followed by a binary frame. The fake source
 * scripts packets, opening failures and a later packet-size failure, and the tests cover the
 * authorisation gate and the session's end.
 */
#include "sound/sound_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/fake_connection.h"
#include "session/fake_window.h"
#include "session/registers.h"
#include "session/socketio.h"
#include "sound/fake_capture.h"
#include "sound/pcm_test_util.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCaptureSource;
using testing::FakeConnection;
using testing::RecordingWindow;

// The access id, passed both to the routes and to the session, and expected back in every status.
constexpr const char* kId = "123-456-789";

class SoundRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session-end hook stops the engine, which is what makes finishing the loop stop capture.
    router.add(soundRoutes({engine, window, kId}));
    router.onSessionEnd([this] { engine.Stop(); });
    session = router.newSession();
    // Queued before the loop starts, so the session's first read is this Engine.IO open packet.
    conn->pushText("0{}");
    loop = std::thread([this] { runActiveSession(conn, {kId, false}, registers, window, *session); });
  }
  void TearDown() override {
    // Only when the test has not already called finish, since a thread can be joined once.
    if (loop.joinable()) finish();
  }
  void finish() {
    // A read error ends the loop, and with it the session.
    conn->pushReadError("fim do teste");
    loop.join();
  }
  // Sends the event and waits until the read loop has handled it (a ping's pong follows).
  void send(const json& payload) {
    // Counts the pongs first, so the wait below can spot the one that answers this ping.
    const size_t pongs = count("3");
    conn->pushText(encodeEvent("audio:set", payload));
    // The loop handles frames in order, so the pong to this ping means the event before it is
    // done.
    conn->pushText("2");
    // Polls every millisecond for at most about five seconds.
    for (int i = 0; i < 5000 && count("3") == pongs; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(count("3"), pongs);
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    // Counts text frames that equal text exactly; binary frames never count.
    for (auto& f : conn->written()) n += !f.binary && f.data == text;
    return n;
  }
  std::vector<json> statuses() const {
    std::vector<json> out;
    // A Socket.IO event frame, "42" followed by a JSON array of name and payload.
    const std::string prefix = R"(42["audio:status",)";
    for (auto& f : conn->written())
      if (!f.binary && f.data.rfind(prefix, 0) == 0)
        out.push_back(json::parse(f.data.substr(2))[1]);
    return out;
  }
  std::vector<std::string> audioBlocks() const {
    std::vector<std::string> out;
    auto w = conn->written();
    // Stopping one short of the end keeps w[i + 1] in range.
    for (size_t i = 0; i + 1 < w.size(); ++i)
      if (!w[i].binary && w[i].data == R"(451-["audio:binary",{"_placeholder":true,"num":0}])" &&
          w[i + 1].binary)
        out.push_back(w[i + 1].data);
    return out;
  }
  static json status(bool enabled, const std::string& error) {
    return json{{"chamadoId", kId}, {"enabled", enabled}, {"error", error}};
  }

  std::shared_ptr<FakeCaptureSource> source =
      std::make_shared<FakeCaptureSource>(testing::floatFormat(48000, 2));
  AudioEngine engine{source};
  std::atomic<bool> authorised{true};
  // The router's gate reads this flag, so a test can withdraw authorisation before it sends.
  EventRouter router{[this] { return authorised.load(); }};
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  RecordingWindow window;
  TransportRegisters registers;
  std::unique_ptr<SessionHandler> session;
  std::thread loop;
};

TEST_F(SoundRoutesTest, OnSendsBlocksOffStopsAndBothAnswerWithTheirNotices) {
  const std::string pcm = testing::pcmBuffer(testing::floatFormat(48000, 2), 480,
                                             [](std::uint32_t, int) { return 0.5; });
  for (int i = 0; i < 6; ++i) source->queueOnOpen({pcm, 480, 0});
  send({{"enabled", true}});
  EXPECT_TRUE(engine.Active());
  // Waits for the first block to arrive before turning sound off.
  for (int i = 0; i < 5000 && audioBlocks().empty(); ++i) std::this_thread::sleep_for(1ms);
  send({{"enabled", false}});
  EXPECT_FALSE(engine.Active());
  EXPECT_EQ(statuses(), (std::vector<json>{status(true, ""), status(false, "")}));
  // The sixth packet went out with the stop, before the reply.
  const auto blocks = audioBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), 1600u);
  EXPECT_EQ(blocks[1].size(), 320u);
  const auto w = window.events();
  // A notice shown with the true flag is recorded as "notice!", and one shown without it as
  // "notice".
  EXPECT_EQ(std::count(w.begin(), w.end(), "notice!:O técnico ativou o som deste computador"), 1);
  EXPECT_EQ(std::count(w.begin(), w.end(), "notice:O som deste computador foi desligado"), 1);
}

TEST_F(SoundRoutesTest, ASetUpErrorIsTheReplysErrorAndLogged) {
  // The first text is Start's error, which becomes the reply's error. The second is what the
  // engine logs as the capture ending.
  source->failOpen("Initialize (loopback) falhou (0x88890003)", "Initialize do áudio falhou (0x88890003)");
  ::testing::internal::CaptureStdout();
  send({{"enabled", true}});
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(statuses(), (std::vector<json>{status(false, "Initialize (loopback) falhou (0x88890003)")}));
  EXPECT_NE(log.find("❌ Falha ao iniciar a captura de som: Initialize (loopback) falhou (0x88890003)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("❌ Áudio encerrado: Initialize do áudio falhou (0x88890003)"), std::string::npos);
  // A failed start logs no success line and shows no notice.
  EXPECT_EQ(log.find("Som ativado"), std::string::npos);
  EXPECT_FALSE(engine.Active());
  for (const std::string& e : window.events()) EXPECT_EQ(e.find("notice"), std::string::npos) << e;
}

// The console must not keep showing sound on after the capture broke by itself.
TEST_F(SoundRoutesTest, CaptureBreakingLaterTellsTheConsoleSoundIsOff) {
  // The fourth packet-size call fails after capture has begun, so the start itself succeeds.
  source->failSizeCall(4, 0x88890004);
  send({{"enabled", true}});
  // The second status comes from the failure callback, not from a reply, so it is waited for.
  for (int i = 0; i < 5000 && statuses().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(statuses(), (std::vector<json>{status(true, ""),
                                           status(false, "GetNextPacketSize falhou (0x88890004)")}));
  EXPECT_FALSE(engine.Active());
  // Turning it on again works.
  send({{"enabled", true}});
  EXPECT_TRUE(engine.Active());
  // Enabling again opens the source a second time.
  EXPECT_EQ(source->opens(), 2);
}

TEST_F(SoundRoutesTest, EnabledMustBeTheFlagTrue) {
  send({{"enabled", true}});
  ASSERT_TRUE(engine.Active());
  send({{"enabled", "true"}});  // text is not the flag: it turns sound off
  EXPECT_FALSE(engine.Active());
  // An empty payload has no flag, so it is answered as sound off.
  send(json::object());
  EXPECT_EQ(statuses(), (std::vector<json>{status(true, ""), status(false, ""), status(false, "")}));
}

TEST_F(SoundRoutesTest, TheSessionsEndStopsTheCapture) {
  send({{"enabled", true}});
  ASSERT_TRUE(engine.Active());
  // Ending the session runs the end hook from SetUp, which stops the engine.
  finish();
  EXPECT_FALSE(engine.Active());
}

TEST_F(SoundRoutesTest, NothingBeforeAuthorisation) {
  authorised = false;
  send({{"enabled", true}});
  EXPECT_TRUE(statuses().empty());
  EXPECT_FALSE(engine.Active());
  // The gate drops the event before the handler runs, so the source is never opened.
  EXPECT_EQ(source->opens(), 0);
}

}  // namespace
}  // namespace kestrava
