#include "input/input_block.h"

#include <gtest/gtest.h>

#include <set>

#include "input/fake_blocker.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using testing::RecordingBlocker;
using testing::ThreadLog;
using testing::ThreadRecordingInjector;

class FakeClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at_.load()));
  }
  void advance(std::chrono::milliseconds d) { at_ += std::chrono::nanoseconds(d).count(); }

 private:
  std::atomic<std::int64_t> at_{std::chrono::nanoseconds(100h).count()};
};

constexpr const char* kBlocked = "status:ENTRADAS DO CLIENTE BLOQUEADAS";
constexpr const char* kConnected = "status:● SESSÃO CONECTADA (ALTA PERFORMANCE)";
constexpr const char* kWatchdog = "status:WATCHDOG: ENTRADAS DESBLOQUEADAS (TIMEOUT)";

class InputBlockTest : public ::testing::Test {
 protected:
  // Ticks the watchdog every 500 ms of the fake clock for `d`; the time of the tick that lifted
  // the block, if one did.
  std::optional<std::chrono::milliseconds> tickFor(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d;) {
      clock.advance(kWatchdogTick);
      t += kWatchdogTick;
      if (block.watchdogTick()) return t;
    }
    return std::nullopt;
  }
  std::vector<std::string> systemCalls() const { return log.calls(); }

  ThreadLog log;
  ThreadRecordingInjector injector{log};
  RecordingBlocker blocker{log};
  InputThread input{injector, blocker};
  testing::RecordingWindow window;
  FakeClock clock;
  InputBlock block{input, window, clock};
};

TEST_F(InputBlockTest, HeartbeatsKeepTheBlockAndTheirEndLiftsItWithinThreeAndAHalfSeconds) {
  ASSERT_TRUE(block.SetBlockInput(true));
  EXPECT_TRUE(block.blocked());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(tickFor(1000ms), std::nullopt) << "second " << i;
    block.UpdateHeartbeat();
  }
  EXPECT_TRUE(block.blocked());
  // 3 s after the last heartbeat is not yet "more than 3 s".
  EXPECT_EQ(tickFor(3000ms), std::nullopt);
  EXPECT_EQ(tickFor(1000ms), std::optional(500ms));
  EXPECT_FALSE(block.blocked());
  EXPECT_EQ(systemCalls(), (std::vector<std::string>{"block", "unblock"}));
  EXPECT_EQ(window.events(), (std::vector<std::string>{kBlocked, kWatchdog}));
  EXPECT_EQ(tickFor(10000ms), std::nullopt) << "the watchdog lifts a block once";
}

TEST_F(InputBlockTest, ABlockWithoutHeartbeatsEndsAfterThreeAndAHalfSeconds) {
  ASSERT_TRUE(block.SetBlockInput(true));
  EXPECT_EQ(tickFor(10000ms), std::optional(3500ms));
  EXPECT_FALSE(block.blocked());
}

TEST_F(InputBlockTest, TheWatchdogLiftsEvenWhenTheSystemRefusesTheRelease) {
  ASSERT_TRUE(block.SetBlockInput(true));
  blocker.acceptUnblock = false;
  EXPECT_TRUE(tickFor(4000ms).has_value());
  EXPECT_FALSE(block.blocked());
  EXPECT_EQ(window.events().back(), kWatchdog);
}

TEST_F(InputBlockTest, UnblockIsRecordedAndShownEvenWhenNotBlockedOrRefused) {
  EXPECT_TRUE(block.SetBlockInput(false));
  EXPECT_FALSE(block.blocked());
  ASSERT_TRUE(block.SetBlockInput(true));
  blocker.acceptUnblock = false;
  EXPECT_FALSE(block.SetBlockInput(false));
  EXPECT_FALSE(block.blocked());
  EXPECT_EQ(window.events(), (std::vector<std::string>{kConnected, kBlocked, kConnected}));
}

TEST_F(InputBlockTest, ARefusedBlockChangesNothingAndTheWatchdogStaysIdle) {
  blocker.acceptBlock = false;
  EXPECT_FALSE(block.SetBlockInput(true));
  EXPECT_FALSE(block.blocked());
  EXPECT_EQ(tickFor(10000ms), std::nullopt);
  EXPECT_TRUE(window.events().empty());
  EXPECT_EQ(systemCalls(), std::vector<std::string>{"block"});
}

TEST_F(InputBlockTest, HeartbeatsBeforeABlockDoNotShortenIt) {
  block.UpdateHeartbeat();
  clock.advance(10000ms);
  block.UpdateHeartbeat();
  clock.advance(10000ms);
  ASSERT_TRUE(block.SetBlockInput(true));
  EXPECT_EQ(tickFor(3000ms), std::nullopt);
  EXPECT_TRUE(block.blocked());
}

TEST_F(InputBlockTest, TheWatchdogTaskReleasesOnTheInputThread) {
  ASSERT_TRUE(block.SetBlockInput(true));
  block.StartInputWatchdog();
  clock.advance(3001ms);
  for (int i = 0; i < 200 && block.blocked(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(block.blocked());
  EXPECT_EQ(systemCalls(), (std::vector<std::string>{"block", "unblock"}));
  const auto threads = log.threads();
  EXPECT_EQ(threads[0], threads[1]) << "the release came from another thread than the block";
  EXPECT_EQ(window.events().back(), kWatchdog);
}

}  // namespace
}  // namespace kestrava
