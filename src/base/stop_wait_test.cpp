#include "base/stop_wait.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kestrava {
namespace {

using namespace std::chrono_literals;

TEST(StopWait, ReachesTheDeadlineWhenNobodyStops) {
  std::stop_source source;
  const auto deadline = std::chrono::steady_clock::now() + 30ms;
  EXPECT_TRUE(sleepUntilOrStopped(deadline, source.get_token()));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(sleepUntilOrStopped(deadline - 1h, source.get_token()));  // already past
}

TEST(StopWait, AStopEndsALongSleepAndReportsIt) {
  std::atomic<bool> result{true};
  std::jthread sleeper([&](std::stop_token st) { result = sleepForOrStopped(1h, st); });
  std::this_thread::sleep_for(20ms);
  sleeper.request_stop();
  sleeper.join();  // an hour-long sleep that did not notice the stop would hang here
  EXPECT_FALSE(result.load());

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(sleepForOrStopped(0ms, stopped.get_token()));
}

// Stops that land right on a deadline, again and again: every sleeper ends and says it was stopped.
TEST(StopWait, StopsRacingTheDeadlineNeverHang) {
  int stopped = 0;
  for (int i = 0; i < 200; ++i) {
    bool last = true;
    std::jthread sleeper([&last](std::stop_token st) {
      while ((last = sleepForOrStopped(1ms, st))) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 37 * (i % 20)));
    sleeper.request_stop();
    sleeper.join();
    if (!last) ++stopped;
  }
  EXPECT_EQ(stopped, 200);
}

}  // namespace
}  // namespace kestrava
