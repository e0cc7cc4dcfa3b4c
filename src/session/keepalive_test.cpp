/*
 * Tests the ping deadline parser, the watch under a manual clock, and whole sessions that start a
 * watch or skip it depending on the open packet. The manual clock moves only when set; the test
 * reads which deadline the watch waits on to learn what it decided, so no assertion depends on
 * real timing.
 */
#include "session/keepalive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "session/fake_connection.h"
#include "session/fake_window.h"
#include "session/session.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::RecordingWindow;
using TimePoint = std::chrono::steady_clock::time_point;

// Time that moves only when the test says so. The watch's wait polls it, and the test can see
// which deadline the watch is waiting for: that tells, without timing, what the watch decided.
class ManualClock {
 public:
  WatchClock clock() {
    return {[this] { return now(); },
            [this](TimePoint deadline, std::stop_token stop) { return waitUntil(deadline, stop); }};
  }
  TimePoint now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  std::optional<TimePoint> waitingFor() const {
    std::lock_guard lock(mu_);
    return waitingFor_;
  }
  int waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  bool waitUntil(TimePoint deadline, std::stop_token stop) {
    {
      std::lock_guard lock(mu_);
      // Published before polling, so waitingFor() shows the deadline as soon as the watch is
      // asleep.
      waitingFor_ = deadline;
      ++waits_;
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop.stop_requested() || now_ >= deadline) {
          waitingFor_.reset();
          // True only for a reached deadline, as WatchClock requires; a stop wins even when the
          // deadline has passed.
          return !stop.stop_requested();
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(100)};
  std::optional<TimePoint> waitingFor_;
  int waits_ = 0;
};

// Polls `done` for up to ten seconds; only a broken watch takes that long.
template <class Pred>
bool eventually(Pred done) {
  // 1000 rounds of 10 ms make the ten seconds; the check after the loop covers a condition that
  // became true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

constexpr const char* kOpenPacket =
    R"(0{"sid":"a","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})";

// A valid packet sums both values in either key order and the day cap clips each; a missing key, a
// string, a fraction, zero, a negative, an array, truncated JSON, a wrong or missing packet type,
// or nothing after the 0 all give nullopt.
TEST(PingDeadline, IntervalPlusTimeoutOfTheOpenPacket) {
  struct Case {
    const char* packet;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {kOpenPacket, 45000ms},
      {R"(0{"pingTimeout":300,"pingInterval":100})", 400ms},
      {R"(0{"pingInterval":1,"pingTimeout":1})", 2ms},
      {R"(0{"pingInterval":999999999999,"pingTimeout":1})", 86'400'001ms},  // each capped at a day
      {R"(0{"sid":"a"})", std::nullopt},
      {R"(0{"pingInterval":25000})", std::nullopt},
      {R"(0{"pingInterval":"25000","pingTimeout":20000})", std::nullopt},
      {R"(0{"pingInterval":25000.5,"pingTimeout":20000})", std::nullopt},
      {R"(0{"pingInterval":0,"pingTimeout":20000})", std::nullopt},
      {R"(0{"pingInterval":25000,"pingTimeout":-1})", std::nullopt},
      {R"(0[25000,20000])", std::nullopt},
      {R"(0{"pingInterval":25000,"pingTimeout":20000)", std::nullopt},
      {R"({"pingInterval":25000,"pingTimeout":20000})", std::nullopt},
      {R"(40{"pingInterval":25000,"pingTimeout":20000})", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pingDeadlineOf(c.packet), c.want) << c.packet;
}

TEST(KeepaliveWatch, FiresOnceWhenNothingArrivedForTheLimit) {
  ManualClock mc;
  const TimePoint t0 = mc.now();
  std::atomic<int> calls{0};
  KeepaliveWatch watch(45s, [&] { ++calls; }, mc.clock());
  // The first wait is for t0 + 45s: the limit counted from construction.
  ASSERT_TRUE(eventually([&] { return mc.waitingFor() == t0 + 45s; }));

  mc.set(t0 + 10s);
  watch.packetArrived();
  mc.set(t0 + 45s);  // the first deadline passes, but a packet came meanwhile: wait on
  // The packet at 10s moves the deadline to 10 + 45 = 55s; seeing that wait proves the recheck
  // waited on instead of firing.
  ASSERT_TRUE(eventually([&] { return mc.waitingFor() == t0 + 55s; }));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(watch.expired());

  mc.set(t0 + 55s);
  // At 55s nothing has arrived since 10s, so the watch fires.
  ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(watch.silenceMessage(), "tempo limite do ping esgotado: nada recebido do servidor em 45s");
  mc.set(t0 + 1000s);
  EXPECT_FALSE(mc.waitingFor().has_value());  // done: it never waits again
  // Exactly two waits: the 45s one that found the later packet and the 55s one that expired.
  EXPECT_EQ(mc.waits(), 2);
  EXPECT_EQ(calls.load(), 1);
}

TEST(KeepaliveWatch, DestructionStopsItWithoutACall) {
  ManualClock mc;
  std::atomic<int> calls{0};
  {
    KeepaliveWatch watch(45s, [&] { ++calls; }, mc.clock());
    ASSERT_TRUE(eventually([&] { return mc.waitingFor().has_value(); }));
  }  // joins: the stop wakes the wait
  EXPECT_FALSE(mc.waitingFor().has_value());
  EXPECT_EQ(calls.load(), 0);
}

class NullHandler : public SessionHandler {
 public:
  void onSessionEnd() override { ended = true; }
  std::atomic<bool> ended{false};
};

class SessionPingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory per test from the run's seed and the fixture's address keeps runs and tests from
    // sharing a log.
    dir = std::filesystem::temp_directory_path() /
          ("kestrava-ping-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_FALSE(openLogFile({(dir / "agent.log").string()}, "header").empty());
  }
  void TearDown() override {
    // Closing fails the blocked read, so the join cannot hang when an assertion returned early.
    conn->Close();  // ends a session a failed check left running
    if (loop.joinable()) loop.join();
    detachLogFileForTesting();
    std::filesystem::remove_all(dir);
  }
  void start() {
    // The manual clock goes in through the config, so the session's watch runs on test time.
    SessionConfig config{"123-456-789", false, mc.clock()};
    loop = std::thread([this, config] {
      runActiveSession(conn, config, registers, window, handler);
      done = true;
    });
  }
  // Feeds a ping and waits until the session answered it.
  bool ping() {
    // The Engine.IO ping "2" gets a reply written back, so a longer written() list shows the read
    // loop handled it.
    const std::size_t before = conn->written().size();
    conn->pushText("2");
    return eventually([&] { return conn->written().size() > before; });
  }
  std::string log() const {
    std::ifstream f(dir / "agent.log", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir;
  ManualClock mc;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  RecordingWindow window;
  TransportRegisters registers;
  NullHandler handler;
  std::atomic<bool> done{false};
  std::thread loop;
};

TEST_F(SessionPingTest, ASilentLinkIsClosedAfterIntervalPlusTimeout) {
  const TimePoint t0 = mc.now();
  conn->pushText(kOpenPacket);
  start();
  // The open packet's 25000 + 20000 ms make the first deadline t0 + 45s.
  ASSERT_TRUE(eventually([&] { return mc.waitingFor() == t0 + 45s; }));
  mc.set(t0 + 25s);
  ASSERT_TRUE(ping());
  mc.set(t0 + 45s);  // 20 s after the ping: still within the limit
  // The ping at 25s moved the deadline to 25 + 45 = 70s.
  ASSERT_TRUE(eventually([&] { return mc.waitingFor() == t0 + 70s; }));
  EXPECT_EQ(conn->closeCount(), 0);
  EXPECT_FALSE(done);

  mc.set(t0 + 70s);  // nothing since the ping for 45 s
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(conn->closeCount(), 1);
  EXPECT_TRUE(handler.ended);
  // The logged read error is the watch's silenceMessage, with the -1 type of a failed read.
  EXPECT_NE(log().find("] WebSocket fechado: tempo limite do ping esgotado: nada recebido do servidor "
                       "em 45s (msgType: -1)\n"),
            std::string::npos)
      << log();
}

// Each parameter is an opening after which no watch may start: no ping values, a zero timeout,
// broken JSON, or a packet that is not an open packet.
class SessionWithoutPingTiming : public SessionPingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SessionWithoutPingTiming, RunsWithoutAWatch) {
  conn->pushText(GetParam());
  start();
  ASSERT_TRUE(ping());  // past the opening: a watch would have been started by now
  // No wait on the manual clock means no watch was created.
  EXPECT_EQ(mc.waits(), 0);
  conn->pushReadError("fim");
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(conn->closeCount(), 0);
  EXPECT_NE(log().find("] WebSocket fechado: fim (msgType: -1)\n"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(OpenPackets, SessionWithoutPingTiming,
                         ::testing::Values(R"(0{"sid":"a"})", R"(0{"pingInterval":25000,"pingTimeout":0})",
                                           "0{oops", "40"));

}  // namespace
}  // namespace kestrava
