/*
 * Tests the streaming senders, the per-session frame loop and the host:caps report. The senders
 * write through a FakeConnection, whose recorded frames show each text header followed by its
 * binary attachment. Most frame-loop tests run on VirtualTime, whose wait jumps the clock to each
 * deadline and ends the run once a deadline passes the limit. ScriptedFrames records when each
 * capture starts and can charge virtual time for it. One test runs the loop on a real jthread to
 * check that a stop wakes it, and the host:caps tests read a fake display with two monitors.
 */
#include "session/streaming.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <regex>
#include <thread>

#include "input/fake_injector.h"
#include "screen/fake_display.h"
#include "security/test_fakes.h"
#include "session/dispatch.h"
#include "session/fake_connection.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClock;
using testing::FakeConfigStore;
using testing::FakeConnection;
using testing::FakeDisplaySource;
using testing::RecordingEncoder;
using testing::RecordingInjector;
using testing::RecordingWindow;
using testing::WrittenFrame;

constexpr const char* kId = "123-456-789";
constexpr const char* kKey = "abcd-efgh";
// This is the expected header for any binary event sent without metadata.
constexpr const char* kScreenHeader = R"(451-["screen:binary",{"_placeholder":true,"num":0}])";

std::unique_ptr<SecurityManager> newSecurity() {
  SecurityManagerOptions o;
  o.id = kId;
  o.key = kKey;
  // The new manager starts unauthorised, so gated code does nothing until authorize runs.
  return NewSecurityManager(o, {std::make_shared<FakeConfigStore>(), std::make_shared<FakeClock>(), nullptr});
}

void authorize(SecurityManager& sm) {
  // The badge is verified with its own code and colour, which authorises the manager.
  BadgeChallenge b = sm.Generate2FABadge();
  ASSERT_TRUE(sm.Verify2FABadge(b.Code, b.Color));
}

// --- senders ------------------------------------------------------------------------------------

TEST(Senders, WriteTheirEventsThroughTheWriter) {
  auto conn = std::make_shared<FakeConnection>();
  SessionWriter w(conn);
  // The packet contains a NUL, so its length is given explicitly; built from a plain char pointer,
  // it would end at that byte.
  ASSERT_TRUE(sendScreenFrame(w, std::string("KV\x01\x00", 4)).ok());
  sendAudioPacket(w, "pcm");
  ASSERT_TRUE(sendFileCtl(w, json{{"t", "x1"}, {"kind", "ack"}, {"chamadoId", kId}}).ok());
  ASSERT_TRUE(sendFileChunk(w, json{{"t", "x1"}, {"seq", 3}}, "bytes").ok());
  // Each binary event is a text header followed by its raw bytes flagged true, while file:ctl is a
  // single text frame with sorted keys.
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
  // Once writes fail, the senders that return a Status report the error.
  conn->failWrites(true);
  EXPECT_FALSE(sendScreenFrame(w, "p").ok());
  EXPECT_FALSE(sendFileCtl(w, json::object()).ok());
  EXPECT_FALSE(sendFileChunk(w, json::object(), "b").ok());
  sendAudioPacket(w, "dropped");  // its error goes nowhere
}

// --- the frame task on virtual time -------------------------------------------------------------

// Time moves only when the loop waits (to the deadline) or a capture costs some.
struct VirtualTime {
  std::chrono::steady_clock::time_point t{std::chrono::hours(10)};
  std::chrono::steady_clock::time_point limit;  // deadlines beyond it end the loop like a stop
  int ticks = 0;
  std::function<void(int tick)> onTick;

  FrameClock clock() {
    return {[this] { return t; },
            [this](std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
              // Returning false makes runFrameLoop return, so every run is bounded by a stop or by
              // the limit.
              if (stop.stop_requested() || deadline > limit) return false;
              // Time never moves back, so when a capture has already carried t past the deadline
              // the wait returns at once, as a late tick would.
              t = std::max(t, deadline);
              ++ticks;
              // onTick runs after the clock moves but before the loop checks authorisation, so a
              // test can change the gate for that same tick.
              if (onTick) onTick(ticks);
              return true;
            }};
  }
};

// Hands out numbered packets; each capture costs `cost` of virtual time.
struct ScriptedFrames final : FrameSource {
  VirtualTime& vt;
  std::function<std::chrono::nanoseconds(int n)> cost = [](int) { return 0ns; };
  std::function<Result<std::vector<std::string>>(int n)> result = [](int n) {
    return std::vector<std::string>{"frame" + std::to_string(n)};
  };
  std::vector<std::chrono::steady_clock::time_point> at;

  explicit ScriptedFrames(VirtualTime& v) : vt(v) {}
  Result<std::vector<std::string>> CaptureDeltas() override {
    // The time is recorded at the start of the capture, before its cost is added.
    at.push_back(vt.t);
    const int n = static_cast<int>(at.size());
    vt.t += cost(n);
    return result(n);
  }
};

class FrameLoopTest : public ::testing::Test {
 protected:
  static constexpr int kFps = 12;
  // 1e9 / 12 with the remainder dropped gives 83,333,333 ns, the same integer division
  // runFrameLoop does.
  static constexpr std::chrono::nanoseconds kPeriod{83'333'333};

  void SetUp() override { start = vt.t; }
  void runFor(int periods) {
    // The first deadline is start + kPeriod, so exactly `periods` ticks pass and the next deadline
    // exceeds the limit.
    vt.limit = start + periods * kPeriod;
    std::stop_source never;
    runFrameLoop(kFps, never.get_token(), *security, frames, send, vt.clock());
  }
  // Capture times in periods since the start.
  std::vector<double> captureTimes() const {
    std::vector<double> out;
    // Dividing by kPeriod makes captures that ran on time show as whole numbers.
    for (auto t : frames.at) out.push_back(static_cast<double>((t - start).count()) / kPeriod.count());
    return out;
  }

  VirtualTime vt;
  std::chrono::steady_clock::time_point start;
  ScriptedFrames frames{vt};
  std::unique_ptr<SecurityManager> security = newSecurity();
  std::vector<std::string> sent;
  ScreenFrameSender send = [this](std::string_view p) {
    sent.emplace_back(p);
    return Status::Ok();
  };
};

TEST_F(FrameLoopTest, NothingIsCapturedBeforeAuthorisation) {
  runFor(500);
  // All 500 ticks happen, but each one is skipped at the authorisation gate.
  EXPECT_EQ(vt.ticks, 500);
  EXPECT_TRUE(frames.at.empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(FrameLoopTest, TicksEveryPeriodAndSendsPacketsInOrder) {
  authorize(*security);
  frames.result = [](int n) { return std::vector<std::string>{"a" + std::to_string(n), "b" + std::to_string(n)}; };
  runFor(3);
  // The loop waits one period before its first capture, so capture times start at 1, not 0.
  EXPECT_EQ(captureTimes(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(sent, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3"}));
}

TEST_F(FrameLoopTest, FramePeriodDropsTheRemainderOfTheDivision) {
  authorize(*security);
  runFor(2);
  ASSERT_EQ(frames.at.size(), 2u);
  EXPECT_EQ(frames.at[0] - start, std::chrono::nanoseconds(83'333'333));
  // 2 × 83,333,333 = 166,666,666: the truncated period simply adds up, and nothing corrects the
  // drift.
  EXPECT_EQ(frames.at[1] - start, std::chrono::nanoseconds(166'666'666));
}

TEST_F(FrameLoopTest, OneTickWaitsForASlowCaptureTheOthersAreLost) {
  authorize(*security);
  // The first capture takes 3.2 periods: ticks 2, 3 and 4 fall due meanwhile; one of them is
  // taken at once, the others are dropped, and the rhythm resumes at tick 5.
  frames.cost = [](int n) { return n == 1 ? 16 * kPeriod / 5 : 0ns; };
  runFor(10);
  const std::vector<double> t = captureTimes();
  // Trace: capture 1 at 1 ends at 4.2; next = 2 < 4.2, so floor(2.2) = 2 periods are added, making
  // next = 4; the wait returns at once and capture 2 runs at 4.2; then 5 through 10, which makes 8
  // captures.
  ASSERT_EQ(t.size(), 8u);
  EXPECT_DOUBLE_EQ(t[0], 1);
  EXPECT_NEAR(t[1], 4.2, 1e-6);
  for (std::size_t i = 2; i < t.size(); ++i) EXPECT_DOUBLE_EQ(t[i], 3 + static_cast<double>(i)) << i;
}

TEST_F(FrameLoopTest, ASlowCaptureLowersTheRateInsteadOfBuildingABacklog) {
  authorize(*security);
  // 5 × 83,333,333 / 2 truncates to 208,333,332, and adding 1 ns gives 208,333,333, just above 2.5
  // periods.
  frames.cost = [](int) { return 5 * kPeriod / 2 + 1ns; };  // 2.5 periods each (rounded up)
  runFor(100);
  // Back to back, every 2.5 periods, while the waiting tick lies within the 100 periods.
  EXPECT_EQ(frames.at.size(), 40u);
  const std::vector<double> t = captureTimes();
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], 2.5, 1e-6);
}

TEST_F(FrameLoopTest, EndsAtTheFirstFailedSend) {
  authorize(*security);
  frames.result = [](int n) { return std::vector<std::string>{"a" + std::to_string(n), "b" + std::to_string(n)}; };
  int attempts = 0;
  send = [&](std::string_view p) -> Status {
    ++attempts;
    sent.emplace_back(p);
    // The sends run a1, b1, a2, b2, a3, so the fifth attempt fails.
    if (p == "a3") return Error("escrita falhou");
    return Status::Ok();
  };
  runFor(1000);
  EXPECT_EQ(frames.at.size(), 3u);  // ended on its own, long before the limit
  EXPECT_EQ(attempts, 5);           // "b3" was never tried
  EXPECT_EQ(sent.back(), "a3");
}

TEST_F(FrameLoopTest, CaptureErrorsAndEmptyResultsSkipTheTick) {
  authorize(*security);
  frames.result = [](int n) -> Result<std::vector<std::string>> {
    // An error and an empty list both send nothing, but the loop keeps ticking.
    if (n == 1) return Error("captura falhou");
    if (n == 2) return std::vector<std::string>{};
    return std::vector<std::string>{"f" + std::to_string(n)};
  };
  runFor(4);
  EXPECT_EQ(frames.at.size(), 4u);
  EXPECT_EQ(sent, (std::vector<std::string>{"f3", "f4"}));
}

TEST_F(FrameLoopTest, FollowsTheGateOnEveryTick) {
  // Authorised from tick 4 to tick 7 (session:ended after it), again from tick 10.
  vt.onTick = [this](int tick) {
    // Authorising inside onTick at tick 4 already lets that tick's capture run, and revoking at
    // tick 8 blocks tick 8.
    if (tick == 4 || tick == 10) authorize(*security);
    if (tick == 8) security->RevokeAuthorization();
  };
  runFor(12);
  EXPECT_EQ(captureTimes(), (std::vector<double>{4, 5, 6, 7, 10, 11, 12}));
}

TEST(FrameLoopPeriod, NeverZeroWhateverTheRate) {
  // A rate above 1e9 would give a period of 0 ns: a loop that never lets time pass and divides
  // by the period once a capture runs late.
  struct Case {
    int fps;
    std::chrono::nanoseconds period;
  } cases[] = {
      {12, 83'333'333ns}, {1, 1s}, {0, 1s}, {-7, 1s}, {1'000'000'000, 1ns},
      {2'000'000'000, 1ns}, {std::numeric_limits<int>::max(), 1ns},
  };
  for (const auto& c : cases) {
    auto security = newSecurity();
    authorize(*security);
    VirtualTime vt;
    const auto start = vt.t;
    vt.limit = start + 3 * c.period;
    std::stop_source bound;  // ends a loop whose time stands still
    vt.onTick = [&](int tick) {
      if (tick >= 10) bound.request_stop();
    };
    ScriptedFrames frames(vt);
    // At 1 ns per tick, a capture that costs 1 ns ends exactly on the next deadline, so next is
    // not below now and no tick is skipped.
    frames.cost = [](int) { return 1ns; };  // every capture runs a little late
    runFrameLoop(c.fps, bound.get_token(), *security, frames, [](std::string_view) { return Status::Ok(); },
                 vt.clock());
    std::vector<std::chrono::nanoseconds> at;
    for (auto t : frames.at) at.push_back(t - start);
    EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{c.period, 2 * c.period, 3 * c.period})) << c.fps;
  }
}

TEST(FrameLoopStop, EndsWhenTheSessionStops) {
  auto security = newSecurity();
  authorize(*security);
  struct Counting final : FrameSource {
    std::atomic<int> n{0};
    Result<std::vector<std::string>> CaptureDeltas() override {
      ++n;
      return std::vector<std::string>{};
    }
  } engine;
  std::jthread task([&](std::stop_token st) {
    // No clock is passed, so this run uses systemFrameClock's real time.
    runFrameLoop(1000, st, *security, engine, [](std::string_view) { return Status::Ok(); });
  });
  while (engine.n.load() < 3) std::this_thread::sleep_for(1ms);
  task.request_stop();
  task.join();  // returns: the wait wakes up on the stop request
  const int after = engine.n.load();
  std::this_thread::sleep_for(5ms);
  // An unchanged count after join shows the loop really ended and is not still capturing.
  EXPECT_EQ(engine.n.load(), after);
}

// --- host:caps ----------------------------------------------------------------------------------

class HostCapsTest : public ::testing::Test {
 protected:
  std::unique_ptr<SecurityManager> security = newSecurity();
  ScreenEngine screen{12, 65,
                      std::make_unique<FakeDisplaySource>(std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}),
                      std::make_unique<RecordingEncoder>()};
  // soundActive is left empty, so audio reports false.
  HostFacts facts{[] { return true; }, nullptr, [] { return std::vector<std::string>{"C:\\", "D:\\"}; },
                  [] { return std::string("estacao-01"); }, "C:\\Users\\Public\\Kestrava_Transfers"};
};

TEST_F(HostCapsTest, ThirteenFieldsInKeyOrder) {
  ASSERT_TRUE(screen.SetMonitor(1).ok());
  // The keys come out sorted; admin is true from elevated, monitor is 1 from SetMonitor, and
  // unattended is false by default.
  EXPECT_EQ(buildHostCaps(*security, screen, facts).dump(),
            R"({"admin":true,"audio":false,"chamadoId":"123-456-789","clipboard":true,"clipboardFiles":true,)"
            R"("drives":["C:\\","D:\\"],"fileProto":2,"hostname":"estacao-01","monitor":1,"monitors":[)"
            R"({"height":1080,"index":0,"primary":true,"width":1920,"x":0,"y":0},)"
            R"({"height":1024,"index":1,"primary":false,"width":1280,"x":1920,"y":0}],"os":"Windows",)"
            R"("transfersDir":"C:\\Users\\Public\\Kestrava_Transfers","unattended":false})");
}

TEST_F(HostCapsTest, ReflectsTheStateAtTheMoment) {
  bool sound = false;
  // Capturing by reference shows that the facts are read anew on each build.
  facts.soundActive = [&] { return sound; };
  facts.elevated = [] { return false; };
  facts.hostName = [] { return std::string(); };  // unreadable: reported empty
  facts.drives = [] { return std::vector<std::string>{}; };
  json caps = buildHostCaps(*security, screen, facts);
  EXPECT_EQ(caps["audio"], false);
  EXPECT_EQ(caps["admin"], false);
  EXPECT_EQ(caps["hostname"], "");
  EXPECT_EQ(caps["drives"], json::array());
  // Without SetMonitor, the active monitor reported is 0.
  EXPECT_EQ(caps["monitor"], 0);
  sound = true;
  ASSERT_TRUE(security->EnableUnattended().ok());
  caps = buildHostCaps(*security, screen, facts);
  EXPECT_EQ(caps["audio"], true);
  EXPECT_EQ(caps["unattended"], true);
  EXPECT_EQ(caps.size(), 13u);
}

TEST_F(HostCapsTest, SentOnlyToAnAuthorisedTechnician) {
  auto conn = std::make_shared<FakeConnection>();
  SessionWriter w(conn);
  sendHostCaps(w, *security, screen, facts);
  // While unauthorised, sendHostCaps writes nothing at all.
  EXPECT_TRUE(conn->written().empty());
  authorize(*security);
  sendHostCaps(w, *security, screen, facts);
  auto written = conn->written();
  ASSERT_EQ(written.size(), 1u);
  // The one frame is a "42" event whose payload matches a fresh build.
  EXPECT_EQ(written[0].data, "42[\"host:caps\"," + buildHostCaps(*security, screen, facts).dump() + "]");
  conn->failWrites(true);
  sendHostCaps(w, *security, screen, facts);  // the write error is dropped
}

}  // namespace
}  // namespace kestrava
