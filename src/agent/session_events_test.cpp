/*
 * Runs the real session wiring against an in-memory connection. A fixture builds a security
 * manager with a fake store and clock, wires the router with a one-fps screen engine and a
 * recording window, and runs runActiveSession on its own thread. Each step pushes an encoded event
 * followed by a "2" ping and waits for the "3" pong; the text frames written in between form the
 * reply. The tests walk the challenge, HMAC proof and badge steps of authorisation, then check the
 * exact refusal texts, the waits after repeated failures, the technician ending the session, and
 * the window's session-end notice going out through the transport registers.
 */
#include "agent/session_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "screen/fake_display.h"
#include "security/crypto.h"
#include "security/test_fakes.h"
#include "session/fake_connection.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakeConfigStore;
using testing::FakeConnection;
using testing::RecordingWindow;

constexpr const char* kId = "123-456-789";
// The access key. hmacProof strips its dashes before using it as the HMAC key.
constexpr const char* kKey = "abcd-efgh";

// A technician scripted over an in-memory connection: each step feeds events to a live read
// loop and waits for the agent's reply frames.
class TechnicianScript : public ::testing::Test {
 protected:
  void SetUp() override {
    SecurityManagerOptions o;
    o.id = kId;
    o.key = kKey;
    security = NewSecurityManager(o, {store, clock, nullptr});
    router = std::make_unique<EventRouter>(newSessionRouter(*security));
    // Of the optional subsystems only the screen is given, so input, sound, transfer and clipboard
    // events go unhandled. authSleep records each wait instead of sleeping, and stopSound only
    // counts its calls.
    wireSessionEvents(*router, {
                                   .security = *security,
                                   .registers = registers,
                                   .window = window,
                                   .screen = &screen,
                                   .fps = 1,
                                   .hostFacts = {[] { return false; }, nullptr, nullptr, nullptr, "C:\\T"},
                                   .authSleep =
                                       [this](std::chrono::milliseconds d) {
                                         // The read loop's thread appends here while the test
                                         // thread reads sleeps, so both sides lock mu.
                                         std::lock_guard lock(mu);
                                         sleeps.push_back(d);
                                       },
                                   .stopSound = [this] { ++soundStops; },
                               });
    session = router->newSession();
    // Queued before the loop thread starts, so this handshake packet is the first thing the loop
    // reads.
    conn->pushText("0{}");
    loop = std::thread([this] { runActiveSession(conn, {kId, false}, registers, window, *session); });
    waitForFrames(2);  // connect packet and room join
    // The read loop runs once the session's start hooks have run: a pong shows it.
    conn->pushText("2");
    // Counts only frames after the two handshake frames, so the pong found belongs to this ping.
    waitUntilPong(2);
  }
  void TearDown() override {
    // The read error ends runActiveSession; without it the join would wait forever.
    conn->pushReadError("fim do teste");
    loop.join();
  }

  // Sends one event and returns the frames written in reply (waits for a ping's pong, which
  // follows every reply of the read loop because events are handled in arrival order).
  std::vector<std::string> exchange(const std::string& event, const json& payload) {
    // Events are handled in arrival order, so the pong to the ping pushed right after the event
    // comes after every reply frame.
    size_t before = conn->written().size();
    conn->pushText(encodeEvent(event, payload));
    conn->pushText("2");
    auto frames = waitUntilPong(before);
    return frames;
  }

  std::vector<std::string> waitUntilPong(size_t from) {
    // Polls up to 2000 times, 1 ms apart (about two seconds), then records a failure and returns
    // nothing.
    for (int i = 0; i < 2000; ++i) {
      auto w = conn->written();
      // The pong must be the last frame written. Everything from `from` up to but not including it
      // is the reply, which is why j + 1 stops short of the last frame.
      if (w.size() > from && w.back().data == "3") {
        std::vector<std::string> out;
        for (size_t j = from; j + 1 < w.size(); ++j) {
          // Screen frames of the session's frame task may fall between the replies.
          if (w[j].binary || w[j].data.starts_with("451-[\"screen:binary\"")) continue;
          out.push_back(w[j].data);
        }
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no pong from the read loop";
    return {};
  }
  void waitForFrames(size_t n) {
    for (int i = 0; i < 2000 && conn->written().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(conn->written().size(), n);
  }

  // A "42" frame holds a JSON array of the event name and its payload; element 1 is the payload.
  static json payloadOf(const std::string& frame) {
    EXPECT_TRUE(frame.starts_with("42"));
    return json::parse(frame.substr(2))[1];
  }

  // Expects exactly one reply frame and returns its nonce, or an empty string when none came.
  std::string challenge() {
    auto r = exchange("auth:request_challenge", {{"techName", "Ana"}});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? "" : payloadOf(r[0])["nonce"].get<std::string>();
  }

  // key is taken by value so the dashes can be erased: "abcd-efgh" becomes "abcdefgh", the
  // HMAC-SHA256 key for the nonce, and the proof is its lowercase hex.
  static std::string hmacProof(const std::string& nonce, std::string key) {
    std::erase(key, '-');
    auto mac = HmacSha256(key, nonce);
    return HexLower(mac);
  }

  // The badge as the customer sees it on the window.
  std::pair<int, std::string> badgeOnWindow() {
    // Scans the window's events from newest to oldest, so the latest "badge:<code>:<colour>" wins;
    // {0, ""} means no badge was shown.
    auto events = window.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      std::smatch m;
      if (std::regex_match(*it, m, std::regex("badge:(\\d+):(.+)")))
        return {std::stoi(m[1]), m[2]};
    }
    return {0, ""};
  }

  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  RecordingWindow window;
  TransportRegisters registers;
  std::shared_ptr<FakeConfigStore> store = std::make_shared<FakeConfigStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<SecurityManager> security;
  ScreenEngine screen{1, 65,
                      std::make_unique<testing::FakeDisplaySource>(std::vector<Rect>{{0, 0, 800, 600}}),
                      std::make_unique<testing::RecordingEncoder>()};
  std::unique_ptr<EventRouter> router;
  std::unique_ptr<SessionHandler> session;
  std::thread loop;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  int soundStops = 0;
};

// A gated event gets no frame before authorisation. A valid proof brings a 2FA challenge, not
// authorisation. Only the right badge pick authorises, and its reply is the status followed by the
// host caps.
TEST_F(TechnicianScript, ChallengeProofBadgeThenGatedEventsAreHandled) {
  // Before authorisation a gated event gets nothing at all.
  EXPECT_TRUE(exchange("host:caps:request", json::object()).empty());

  std::string nonce = challenge();
  EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;

  auto r = exchange("auth:verify_password",
                    {{"authProof", hmacProof(nonce, kKey)}, {"techName", "Ana"}});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].starts_with("42[\"auth:2fa_challenge\",{\"chamadoId\":\"123-456-789\",\"options\":[{\"code\":"))
      << r[0];
  auto [code, colour] = badgeOnWindow();
  ASSERT_NE(code, 0);
  json options = payloadOf(r[0])["options"];
  ASSERT_EQ(options.size(), 3u);
  int matches = 0;
  // Counts the options that match both the code and the colour on the window. Exactly one must
  // match, so the other two differ in code or colour.
  for (auto& o : options) matches += (o["code"] == code && o["color"] == colour);
  EXPECT_EQ(matches, 1);
  EXPECT_FALSE(security->IsAuthorized.load());

  r = exchange("auth:2fa_verify", {{"selectedCode", code}, {"selectedColor", colour}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "42[\"auth:status\",{\"chamadoId\":\"123-456-789\",\"authorized\":true}]");
  EXPECT_TRUE(r[1].starts_with("42[\"host:caps\""));  // the report follows the status
  EXPECT_TRUE(security->IsAuthorized.load());

  r = exchange("host:caps:request", json::object());
  EXPECT_EQ(r.size(), 1u);
  auto ev = window.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "clearbadge:● SESSÃO AUTORIZADA E CRIPTOGRAFADA"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "status:● SESSÃO CONECTADA (ALTA VELOCIDADE)"), ev.end());
}

// A proof before any challenge is refused with the password message. After a challenge, this test
// sends the raw key as authProof and still gets a 2FA challenge. A wrong pick and then the right
// one are both refused, because the first try used the badge up.
TEST_F(TechnicianScript, RefusalsUseTheExactLayoutsAndCount) {
  auto r = exchange("auth:verify_password", {{"authProof", kKey}, {"techName", "x"}});
  ASSERT_EQ(r.size(), 1u);  // no challenge yet: refused
  EXPECT_EQ(r[0],
            "42[\"auth:status\",{\"chamadoId\":\"123-456-789\",\"authorized\":false,\"reason\":"
            "\"Senha de acesso incorreta\"}]");

  std::string nonce = challenge();
  r = exchange("auth:verify_password", {{"authProof", kKey}, {"techName", "x"}});  // plain password
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].starts_with("42[\"auth:2fa_challenge\""));
  auto [code, colour] = badgeOnWindow();
  // A wrong pick, then the right one: the badge was used up by the first.
  for (int i = 0; i < 2; ++i) {
    // The wrong code is code + 1, or 10 when the code is 99, so it always differs from the badge.
    r = exchange("auth:2fa_verify", {{"selectedCode", i == 0 ? (code == 99 ? 10 : code + 1) : code},
                                     {"selectedColor", colour}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0],
              "42[\"auth:status\",{\"chamadoId\":\"123-456-789\",\"authorized\":false,\"reason\":"
              "\"Crachá 2FA inválido. Cada crachá vale uma tentativa; conecte novamente.\"}]");
  }
  EXPECT_FALSE(security->IsAuthorized.load());
}

// The code sent as a JSON string instead of a number is refused.
TEST_F(TechnicianScript, CodeSentAsTextCountsAsZero) {
  std::string nonce = challenge();
  exchange("auth:verify_password", {{"authProof", hmacProof(nonce, kKey)}});
  auto [code, colour] = badgeOnWindow();
  auto r = exchange("auth:2fa_verify", {{"selectedCode", std::to_string(code)}, {"selectedColor", colour}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("\"authorized\":false"), std::string::npos);
}

// Five wrong proofs after one challenge record only two waits, 1 s and then 2 s, through
// authSleep.
TEST_F(TechnicianScript, RepeatedFailuresDelayTheReadLoop) {
  challenge();
  for (int i = 0; i < 5; ++i) exchange("auth:verify_password", {{"authProof", "errada"}});
  std::lock_guard lock(mu);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                            std::chrono::seconds(2)}));
}

// session:ended writes no frame in reply. It closes the gate, stops sound once, and leaves the
// three window events below as the latest; afterwards a gated event gets nothing again.
TEST_F(TechnicianScript, SessionEndedClosesTheGateAndTellsTheCustomer) {
  std::string nonce = challenge();
  exchange("auth:verify_password", {{"authProof", hmacProof(nonce, kKey)}});
  auto [code, colour] = badgeOnWindow();
  exchange("auth:2fa_verify", {{"selectedCode", code}, {"selectedColor", colour}});
  ASSERT_TRUE(security->IsAuthorized.load());

  EXPECT_TRUE(exchange("session:ended", {{"reason", "fim"}}).empty());
  EXPECT_FALSE(security->IsAuthorized.load());
  EXPECT_EQ(soundStops, 1);
  auto ev = window.events();
  EXPECT_THAT(std::vector(ev.end() - 3, ev.end()),
              ::testing::ElementsAre("clearbadge:● SESSÃO ENCERRADA",
                                     "status:● SESSÃO ENCERRADA PELO TÉCNICO",
                                     "notice!:O técnico encerrou a sessão remota."));
  EXPECT_TRUE(exchange("host:caps:request", json::object()).empty());
}

// No authorisation is needed: sendSessionEnd goes through the notifier set at session start and
// writes on the live session. The ping that follows lets waitUntilPong collect it.
TEST_F(TechnicianScript, SessionEndNoticeGoesThroughTheRegister) {
  const size_t before = conn->written().size();
  registers.sendSessionEnd("user_ended");
  conn->pushText("2");
  auto r = waitUntilPong(before);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "42[\"session:end\",{\"chamadoId\":\"123-456-789\",\"reason\":\"user_ended\"}]");
}

}  // namespace
}  // namespace kestrava
