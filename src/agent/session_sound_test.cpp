// The sound engine as the session wires it: the capability report reads whether capture runs,
// and the technician's end of the session and the session's own end stop it.
#include <gtest/gtest.h>

#include <thread>

#include "agent/session_events.h"
#include "security/test_fakes.h"
#include "session/fake_connection.h"
#include "session/fake_window.h"
#include "screen/fake_display.h"
#include "sound/fake_capture.h"
#include "sound/pcm_test_util.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeConnection;
using testing::RecordingWindow;

constexpr const char* kId = "123-456-789";

// Authorises through AuthorizeUnattended instead of the challenge, and wires a real AudioEngine
// over a fake capture source.
class SessionSound : public ::testing::Test {
 protected:
  SessionSound() {
    security = testing::newTestSecurity(kId, "abcd-efgh");
    // The second fact reports engine.Active(), so the "audio" field of host:caps follows whether
    // capture runs.
    HostFacts facts{[] { return false; }, [this] { return engine.Active(); },
                    [] { return std::vector<std::string>{"C:\\"}; }, [] { return std::string("pc"); },
                    "C:\\T"};
    router = std::make_unique<EventRouter>(newSessionRouter(*security));
    wireSessionEvents(*router, {.security = *security,
                                .registers = registers,
                                .window = window,
                                .screen = &screen,
                                .sound = &engine,
                                .hostFacts = facts,
                                .authSleep = [](std::chrono::milliseconds) {}});
    session = router->newSession();
    conn->pushText("0{}");
    // Unlike the other fixture, this one does not wait for the handshake frames; each exchange
    // waits for its own pong instead.
    loop = std::thread([this] { runActiveSession(conn, {kId, false}, registers, window, *session); });
  }
  // Ends the loop unless a test already did so through end().
  ~SessionSound() override {
    if (loop.joinable()) end();
  }
  void end() {
    conn->pushReadError("fim do teste");
    loop.join();
  }
  // Sends the event and returns the payloads of `reply` written in answer.
  std::vector<json> exchange(const std::string& event, const json& payload, const std::string& reply) {
    const size_t before = conn->written().size();
    conn->pushText(encodeEvent(event, payload));
    conn->pushText("2");
    std::vector<json> out;
    // Polls up to 5000 times, 1 ms apart, for the pong to be the last frame written.
    for (int i = 0; i < 5000; ++i) {
      auto w = conn->written();
      if (w.size() > before && w.back().data == "3") {
        for (size_t j = before; j < w.size(); ++j) {
          const std::string prefix = "42[\"" + reply + "\",";
          if (!w[j].binary && w[j].data.rfind(prefix, 0) == 0)
            out.push_back(json::parse(w[j].data.substr(2))[1]);
        }
        return out;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no answer to " << event;
    return out;
  }
  bool capsAudio() {
    auto caps = exchange("host:caps:request", json::object(), "host:caps");
    EXPECT_EQ(caps.size(), 1u);
    // An empty reply counts as no audio, after the size check has already failed the test.
    return caps.empty() ? false : caps[0].at("audio").get<bool>();
  }

  std::unique_ptr<SecurityManager> security;
  TransportRegisters registers;
  RecordingWindow window;
  ScreenEngine screen{1, 65,
                      std::make_unique<testing::FakeDisplaySource>(std::vector<Rect>{{0, 0, 800, 600}}),
                      std::make_unique<testing::RecordingEncoder>()};
  AudioEngine engine{std::make_shared<testing::FakeCaptureSource>(testing::floatFormat(48000, 2))};
  std::unique_ptr<EventRouter> router;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::unique_ptr<SessionHandler> session;
  std::thread loop;
};

// Capture started by audio:set shows up in the caps. The technician's session:ended stops it, and
// it stays stopped after authorising again.
TEST_F(SessionSound, CapsFollowTheCaptureAndTheTechniciansEndStopsIt) {
  security->AuthorizeUnattended("Caio");
  EXPECT_FALSE(capsAudio());
  auto status = exchange("audio:set", {{"enabled", true}}, "audio:status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].at("enabled").get<bool>());
  EXPECT_TRUE(capsAudio());
  // "none" matches no event, so this only waits for the pong that follows the handler.
  exchange("session:ended", {{"reason", "fim"}}, "none");
  EXPECT_FALSE(engine.Active());
  security->AuthorizeUnattended("Caio");
  EXPECT_FALSE(capsAudio());
}

// The read error ends the session; its end hook calls the engine's Stop through the default
// stopSound, so capture is off once the loop has joined.
TEST_F(SessionSound, TheSessionsEndStopsTheCapture) {
  security->AuthorizeUnattended("Caio");
  exchange("audio:set", {{"enabled", true}}, "audio:status");
  ASSERT_TRUE(engine.Active());
  end();
  EXPECT_FALSE(engine.Active());
}

}  // namespace
}  // namespace kestrava
