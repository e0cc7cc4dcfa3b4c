// The session with its frame task, remote input and monitor choice, driven over an in-memory
// connection by a scripted technician.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "input/fake_blocker.h"
#include "input/fake_injector.h"
#include "screen/fake_display.h"
#include "security/test_fakes.h"
#include "agent/session_events.h"
#include "session/fake_connection.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeConnection;
using testing::FakeDisplaySource;
using testing::RecordingEncoder;
using testing::RecordingInjector;
using testing::RecordingWindow;

// The access ID the test security manager is built with; the auth:status reply echoes it as
// chamadoId.
constexpr const char* kId = "123-456-789";
// The password sent as authProof by authenticate, which the test security manager accepts.
constexpr const char* kKey = "abcd-efgh";
// The Socket.IO text frame that announces one binary attachment; it is written before each binary
// frame, and exchange drops it because frames can land between replies.
constexpr const char* kScreenHeader = R"(451-["screen:binary",{"_placeholder":true,"num":0}])";

// One session at a time over its own connection; the security manager, screen engine and
// injector outlive sessions, as they do in the agent.
class StreamingSession : public ::testing::Test {
 protected:
  // Builds the long-lived objects once per test. The second monitor's rect {1920, 0, 3200, 800}
  // becomes the 1280x800 monitor at x 1920 that the host:monitor reply lists.
  StreamingSession() {
    security = testing::newTestSecurity(kId, kKey);
    auto d = std::make_unique<FakeDisplaySource>(std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 0, 3200, 800}});
    display = d.get();
    // The 65 given here shows up as q65 in each recorded frame's text.
    screen = std::make_unique<ScreenEngine>(12, 65, std::move(d), std::make_unique<RecordingEncoder>());
    facts = {[] { return false; }, nullptr, [] { return std::vector<std::string>{"C:\\"}; },
             [] { return std::string("pc"); }, "C:\\T"};
    // The router and its event wiring outlive sessions: each open() takes a fresh session from it.
    // With fps 500 the frame task ticks every 2 ms, and the empty authSleep keeps authentication
    // from pausing the test.
    router = std::make_unique<EventRouter>(newSessionRouter(*security));
    wireSessionEvents(*router, {
                                   .security = *security,
                                   .registers = registers,
                                   .window = window,
                                   .screen = screen.get(),
                                   .input = &input,
                                   .fps = 500,
                                   .hostFacts = facts,
                                   .authSleep = [](std::chrono::milliseconds) {},
                               });
  }
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  // The Engine.IO open packet is queued before the loop starts, so the session reads it first. The
  // wait for two written frames means the handshake is done before any test event is pushed.
  void open() {
    conn = std::make_shared<FakeConnection>();
    session = router->newSession();
    conn->pushText("0{}");
    loop = std::thread([this] { runActiveSession(conn, {kId, false}, registers, window, *session); });
    waitFor([&] { return conn->written().size() >= 2; });  // connect packet and room join
  }
  void close() {
    // The read error makes runActiveSession return, which lets the loop thread end; the text is
    // only the error's message.
    conn->pushReadError("fim do teste");
    loop.join();  // the session's end also stops and joins its frame task
    // The session is dropped only after the join, so no thread still uses it.
    session.reset();
  }

  template <class Pred>
  void waitFor(Pred done) {
    // Polls up to 5000 times with 1 ms sleeps, so it gives up after about five seconds.
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    // ASSERT_TRUE in a helper only returns from waitFor, but the test is still marked failed.
    ASSERT_TRUE(done()) << "gave up waiting";
  }

  // Text frames written in reply to one event (a ping behind it marks the end of the replies).
  std::vector<std::string> exchange(const std::string& event, const json& payload) {
    // Only frames written after this point belong to this event.
    const size_t before = conn->written().size();
    conn->pushText(encodeEvent(event, payload));
    // The Engine.IO ping goes in behind the event. The "3" pong that answers it marks the point
    // where every reply to the event has already been written.
    conn->pushText("2");
    std::vector<std::string> out;
    waitFor([&] {
      auto w = conn->written();
      for (size_t j = before; j < w.size(); ++j)
        if (!w[j].binary && w[j].data == "3") return true;
      return false;
    });
    auto w = conn->written();
    for (size_t j = before; j < w.size(); ++j) {
      // Skips binary frames and the pong itself.
      if (w[j].binary || w[j].data == "3") continue;
      if (w[j].data == kScreenHeader) continue;  // frames interleave with replies
      out.push_back(w[j].data);
    }
    return out;
  }

  // Counts binary frames over the whole life of the current connection; each true adds 1.
  int binaryFrames() const {
    int n = 0;
    for (auto& f : conn->written()) n += f.binary;
    return n;
  }

  // Strips the two-digit packet prefix and takes element 1 of the event array. For example,
  // 42["host:monitor",{...}] gives the {...} object.
  static json payloadOf(const std::string& frame) { return json::parse(frame.substr(2))[1]; }

  // Runs the whole login: challenge, password, then the two-factor step. The code and colour are
  // echoed back from the badge that the window displayed.
  void authenticate() {
    exchange("auth:request_challenge", {{"techName", "Ana"}});
    auto r = exchange("auth:verify_password", {{"authProof", kKey}, {"techName", "Ana"}});
    ASSERT_EQ(r.size(), 1u);
    int code = 0;
    std::string colour;
    // Every window event is scanned, so the last badge wins. A second authenticate() in the same
    // test therefore answers the newest badge.
    for (auto& e : window.events()) {
      std::smatch m;
      // For example, the event "badge:42:azul" gives code 42 and colour "azul".
      if (std::regex_match(e, m, std::regex("badge:(\\d+):(.+)"))) code = std::stoi(m[1]), colour = m[2];
    }
    r = exchange("auth:2fa_verify", {{"selectedCode", code}, {"selectedColor", colour}});
    // A correct badge yields exactly two replies: the auth:status and then the host capabilities.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], R"(42["auth:status",{"chamadoId":"123-456-789","authorized":true}])");
    // The expected capabilities are rebuilt from the same security manager, engine and facts.
    EXPECT_EQ(r[1], "42[\"host:caps\"," + buildHostCaps(*security, *screen, facts).dump() + "]");
  }

  // Fields are built in declaration order, so blockerLog comes before blocker, and injector and
  // blocker come before input, which takes references to both.
  std::unique_ptr<SecurityManager> security;
  // Points into the source that the screen engine owns.
  FakeDisplaySource* display;
  std::unique_ptr<ScreenEngine> screen;
  RecordingInjector injector;
  testing::ThreadLog blockerLog;
  testing::RecordingBlocker blocker{blockerLog};
  InputThread input{injector, blocker};
  HostFacts facts;
  RecordingWindow window;
  TransportRegisters registers;
  std::shared_ptr<FakeConnection> conn;
  std::unique_ptr<EventRouter> router;
  std::unique_ptr<SessionHandler> session;
  // Joined in close(), so it is never destroyed while still joinable.
  std::thread loop;
};

// Before login, remote input and monitor choice get no reply and have no effect. Twenty rounds
// with 2 ms sleeps give the frame task many ticks in which it must neither capture nor send.
TEST_F(StreamingSession, GatedEventsAndFramesWaitForAuthorisation) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(exchange("webrtc:signal", {{"type", "remote_input"},
                                           {"payload", {{"action", "MOVE"}, {"xPercent", 50}, {"yPercent", 50}}}})
                    .empty());
    EXPECT_TRUE(exchange("host:monitor:set", {{"index", 1}}).empty());
    std::this_thread::sleep_for(2ms);  // a tick of the 500 fps frame task
  }
  EXPECT_EQ(binaryFrames(), 0);
  EXPECT_EQ(display->captures(), 0);
  // Drained before checking, so any queued input would have reached the injector.
  input.drain();
  EXPECT_TRUE(injector.calls().empty());
  EXPECT_EQ(screen->ActiveMonitor(), 0);
}

// After the badge, frames flow. Each binary frame follows the header, starts with "KV", and
// carries the recording encoder's text from byte 16 on.
TEST_F(StreamingSession, StreamsAfterTheBadgeAndStopsAfterSessionEnded) {
  authenticate();
  waitFor([&] { return binaryFrames() >= 1; });
  auto w = conn->written();
  auto first = std::find_if(w.begin(), w.end(), [](auto& f) { return f.binary; });
  // Guarantees that first - 1 is a valid frame to read.
  ASSERT_NE(first, w.begin());
  EXPECT_EQ((first - 1)->data, kScreenHeader);
  EXPECT_EQ(first->data.substr(0, 2), "KV");
  EXPECT_EQ(first->data.substr(16), "JPEG:1920x1080:q65");

  // A still screen: the next packet is the refresh, seconds away; a moving one streams.
  display->setAnimate(true);
  waitFor([&] { return binaryFrames() >= 5; });

  // session:ended gets no reply. After it, ten more rounds of traffic must produce at most one
  // more frame.
  auto r = exchange("session:ended", {{"reason", "fim"}});
  EXPECT_TRUE(r.empty());
  const int atEnd = binaryFrames();
  for (int i = 0; i < 10; ++i) {
    exchange("host:caps:request", json::object());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(binaryFrames(), atEnd + 1);  // at most the capture that was already running
}

// MOVE at 50%/50% lands on the centre of the watched monitor. That is 960,540 on the 1920x1080
// one, and 1920+640, 0+400 = 2560,400 on the 1280x800 one after the switch.
TEST_F(StreamingSession, RemoteInputLandsOnTheWatchedMonitor) {
  authenticate();
  auto move = [&](double x, double y) {
    return exchange("webrtc:signal", {{"type", "remote_input"},
                                      {"payload", {{"action", "MOVE"}, {"xPercent", x}, {"yPercent", y}}}});
  };
  EXPECT_TRUE(move(50, 50).empty());  // no reply
  // Three malformed signals follow: a wrong type, a string payload and no payload. The injector
  // list below shows that none of them injects anything.
  exchange("webrtc:signal", {{"type", "offer"}, {"payload", {{"action", "MOVE"}, {"xPercent", 1}}}});
  exchange("webrtc:signal", {{"type", "remote_input"}, {"payload", "MOVE"}});
  exchange("webrtc:signal", {{"type", "remote_input"}});

  // A successful switch replies with the new index, an empty error and both monitors.
  auto r = exchange("host:monitor:set", {{"index", 1}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], R"(42["host:monitor",{"chamadoId":"123-456-789","error":"","index":1,"monitors":[)"
                  R"({"height":1080,"index":0,"primary":true,"width":1920,"x":0,"y":0},)"
                  R"({"height":800,"index":1,"primary":false,"width":1280,"x":1920,"y":0}]}])");
  move(50, 50);
  input.drain();
  EXPECT_EQ(injector.calls(), (std::vector<std::string>{"cursor 960,540", "cursor 2560,400"}));

  // The next frame is the new monitor's, whole.
  waitFor([&] {
    auto w = conn->written();
    return std::any_of(w.begin(), w.end(), [](auto& f) { return f.binary && f.data.substr(16) == "JPEG:1280x800:q65"; });
  });
}

// Each case sends one index and checks the reply's index, its error and the window's notices. An
// accepted index moves the view and adds a notice. A refused one keeps the previous index, and the
// window gets nothing.
TEST_F(StreamingSession, MonitorChoiceRepliesAndNotices) {
  authenticate();
  struct Case {
    json index;
    int replyIndex;
    const char* error;
    const char* notice;  // the window's last notice after the event
  };
  // The cases run in order and each starts from the index the previous one left. For example, -1
  // is refused while 1 is active, so the reply still says 1. The string "0" and 1.9 are accepted
  // as 0 and 1.
  const Case cases[] = {
      {2, 0, "monitor 2 não existe (há 2)", nullptr},
      {1, 1, "", "notice!:O técnico está visualizando o Monitor 2"},
      {-1, 1, "monitor -1 não existe (há 2)", nullptr},
      {"0", 0, "", "notice:O técnico voltou a visualizar o monitor principal"},
      {1.9, 1, "", "notice!:O técnico está visualizando o Monitor 2"},
      {"x", 0, "", "notice:O técnico voltou a visualizar o monitor principal"},
      {1e30, 0, "monitor 9000000000000000000 não existe (há 2)", nullptr},
  };
  for (const Case& c : cases) {
    // Counting before the event tells whether this event added a notice.
    const size_t noticesBefore = window.events().size();
    auto r = exchange("host:monitor:set", {{"index", c.index}});
    ASSERT_EQ(r.size(), 1u) << c.index;
    json p = payloadOf(r[0]);
    EXPECT_EQ(p["index"], c.replyIndex) << c.index;
    EXPECT_EQ(p["error"], c.error) << c.index;
    EXPECT_EQ(p["monitors"].size(), 2u);
    auto ev = window.events();
    if (c.notice) {
      ASSERT_GT(ev.size(), noticesBefore) << c.index;
      EXPECT_EQ(ev.back(), c.notice) << c.index;
    } else {
      EXPECT_EQ(ev.size(), noticesBefore) << c.index;
    }
  }
}

// The authorisation lives in the security manager, which outlives the session. A new connection
// therefore streams and injects without logging in again.
TEST_F(StreamingSession, AuthorisationSurvivesAReconnection) {
  authenticate();
  waitFor([&] { return binaryFrames() >= 1; });
  close();
  ASSERT_TRUE(security->IsAuthorized.load());
  // A still screen already sent would produce no new frame, so the display animates to give the
  // new session something to send.
  display->setAnimate(true);  // the engine already sent this screen: show it something new
  open();
  waitFor([&] { return binaryFrames() >= 1; });  // the new session streams without a new login
  exchange("webrtc:signal", {{"type", "remote_input"}, {"payload", {{"action", "KEY"}, {"key", "enter"}}}});
  input.drain();
  // The Enter key arrives as one key-down and key-up pair.
  EXPECT_EQ(injector.calls(), (std::vector<std::string>{"keys vk0D+ vk0D-"}));
}

// A button pressed by remote input is released when the technician leaves. That holds both for an
// explicit session:ended and for a dropped connection, and it gives a press/release pair for left
// and then for right.
TEST_F(StreamingSession, AButtonLeftDownIsReleasedWhenTheTechnicianGoes) {
  authenticate();
  auto down = [&](const char* button) {
    exchange("webrtc:signal", {{"type", "remote_input"}, {"payload", {{"action", "DOWN"}, {"button", button}}}});
    input.drain();
  };
  // The technician's session ends: the authorisation goes, and the button with it.
  down("left");
  exchange("session:ended", {{"reason", "fim"}});
  input.drain();
  EXPECT_EQ(injector.calls(), (std::vector<std::string>{"mouse 0x2 0", "mouse 0x4 0"}));

  // The connection drops in the middle of a drag.
  authenticate();
  // Only the injections of the second scenario are compared.
  injector.clear();
  down("right");
  // The connection ends with the right button still down.
  close();
  input.drain();
  EXPECT_EQ(injector.calls(), (std::vector<std::string>{"mouse 0x8 0", "mouse 0x10 0"}));
  // Reopens so that TearDown has a running session to close.
  open();
}

// After writes start failing, the frame task stops. About 15 ticks at 500 fps may add at most the
// one capture that was already under way.
TEST_F(StreamingSession, TheFrameTaskEndsAtTheFirstFailedWrite) {
  authenticate();
  display->setAnimate(true);
  waitFor([&] { return binaryFrames() >= 2; });
  conn->failWrites(true);
  waitFor([&] { return display->captures() > 0; });
  const int captures = display->captures();
  std::this_thread::sleep_for(30ms);  // 15 ticks at 500 fps
  EXPECT_LE(display->captures(), captures + 1);  // the failing send ended the task
  // Writes are restored before TearDown closes the session.
  conn->failWrites(false);
}

}  // namespace
}  // namespace kestrava
