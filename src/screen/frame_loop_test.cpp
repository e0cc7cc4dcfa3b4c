#include "screen/frame_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace kestrava {
namespace {

using namespace std::chrono_literals;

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
              if (stop.stop_requested() || deadline > limit) return false;
              t = std::max(t, deadline);
              ++ticks;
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
    at.push_back(vt.t);
    const int n = static_cast<int>(at.size());
    vt.t += cost(n);
    return result(n);
  }
};

class FrameLoopTest : public ::testing::Test {
 protected:
  static constexpr int kFps = 12;
  static constexpr std::chrono::nanoseconds kPeriod{83'333'333};

  void SetUp() override { start = vt.t; }
  void runFor(int periods) {
    vt.limit = start + periods * kPeriod;
    std::stop_source never;
    runFrameLoop(kFps, never.get_token(), authorised, frames, send, vt.clock());
  }
  // Capture times in periods since the start.
  std::vector<double> captureTimes() const {
    std::vector<double> out;
    for (auto t : frames.at) out.push_back(static_cast<double>((t - start).count()) / kPeriod.count());
    return out;
  }

  VirtualTime vt;
  std::chrono::steady_clock::time_point start;
  ScriptedFrames frames{vt};
  bool authorisedNow = false;
  std::function<bool()> authorised = [this] { return authorisedNow; };
  std::vector<std::string> sent;
  ScreenFrameSender send = [this](std::string_view p) {
    sent.emplace_back(p);
    return Status::Ok();
  };
};

TEST_F(FrameLoopTest, NothingIsCapturedBeforeAuthorisation) {
  runFor(500);
  EXPECT_EQ(vt.ticks, 500);
  EXPECT_TRUE(frames.at.empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(FrameLoopTest, TicksEveryPeriodAndSendsPacketsInOrder) {
  authorisedNow = true;
  frames.result = [](int n) { return std::vector<std::string>{"a" + std::to_string(n), "b" + std::to_string(n)}; };
  runFor(3);
  EXPECT_EQ(captureTimes(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(sent, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3"}));
}

TEST_F(FrameLoopTest, FramePeriodDropsTheRemainderOfTheDivision) {
  authorisedNow = true;
  runFor(2);
  ASSERT_EQ(frames.at.size(), 2u);
  EXPECT_EQ(frames.at[0] - start, std::chrono::nanoseconds(83'333'333));
  EXPECT_EQ(frames.at[1] - start, std::chrono::nanoseconds(166'666'666));
}

TEST_F(FrameLoopTest, OneTickWaitsForASlowCaptureTheOthersAreLost) {
  authorisedNow = true;
  // The first capture takes 3.2 periods: ticks 2, 3 and 4 fall due meanwhile; one of them is
  // taken at once, the others are dropped, and the rhythm resumes at tick 5.
  frames.cost = [](int n) { return n == 1 ? 16 * kPeriod / 5 : 0ns; };
  runFor(10);
  const std::vector<double> t = captureTimes();
  ASSERT_EQ(t.size(), 8u);
  EXPECT_DOUBLE_EQ(t[0], 1);
  EXPECT_NEAR(t[1], 4.2, 1e-6);
  for (std::size_t i = 2; i < t.size(); ++i) EXPECT_DOUBLE_EQ(t[i], 3 + static_cast<double>(i)) << i;
}

TEST_F(FrameLoopTest, ASlowCaptureLowersTheRateInsteadOfBuildingABacklog) {
  authorisedNow = true;
  frames.cost = [](int) { return 5 * kPeriod / 2 + 1ns; };  // 2.5 periods each (rounded up)
  runFor(100);
  // Back to back, every 2.5 periods, while the waiting tick lies within the 100 periods.
  EXPECT_EQ(frames.at.size(), 40u);
  const std::vector<double> t = captureTimes();
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], 2.5, 1e-6);
}

TEST_F(FrameLoopTest, EndsAtTheFirstFailedSend) {
  authorisedNow = true;
  frames.result = [](int n) { return std::vector<std::string>{"a" + std::to_string(n), "b" + std::to_string(n)}; };
  int attempts = 0;
  send = [&](std::string_view p) -> Status {
    ++attempts;
    sent.emplace_back(p);
    if (p == "a3") return Error("escrita falhou");
    return Status::Ok();
  };
  runFor(1000);
  EXPECT_EQ(frames.at.size(), 3u);  // ended on its own, long before the limit
  EXPECT_EQ(attempts, 5);           // "b3" was never tried
  EXPECT_EQ(sent.back(), "a3");
}

TEST_F(FrameLoopTest, CaptureErrorsAndEmptyResultsSkipTheTick) {
  authorisedNow = true;
  frames.result = [](int n) -> Result<std::vector<std::string>> {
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
    if (tick == 4 || tick == 10) authorisedNow = true;
    if (tick == 8) authorisedNow = false;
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
    VirtualTime vt;
    const auto start = vt.t;
    vt.limit = start + 3 * c.period;
    std::stop_source bound;  // ends a loop whose time stands still
    vt.onTick = [&](int tick) {
      if (tick >= 10) bound.request_stop();
    };
    ScriptedFrames frames(vt);
    frames.cost = [](int) { return 1ns; };  // every capture runs a little late
    runFrameLoop(c.fps, bound.get_token(), [] { return true; }, frames,
                 [](std::string_view) { return Status::Ok(); },
                 vt.clock());
    std::vector<std::chrono::nanoseconds> at;
    for (auto t : frames.at) at.push_back(t - start);
    EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{c.period, 2 * c.period, 3 * c.period})) << c.fps;
  }
}

TEST(FrameLoopStop, EndsWhenTheSessionStops) {
  struct Counting final : FrameSource {
    std::atomic<int> n{0};
    Result<std::vector<std::string>> CaptureDeltas() override {
      ++n;
      return std::vector<std::string>{};
    }
  } engine;
  std::jthread task([&](std::stop_token st) {
    runFrameLoop(1000, st, [] { return true; }, engine, [](std::string_view) { return Status::Ok(); });
  });
  while (engine.n.load() < 3) std::this_thread::sleep_for(1ms);
  task.request_stop();
  task.join();  // returns: the wait wakes up on the stop request
  const int after = engine.n.load();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine.n.load(), after);
}

}  // namespace
}  // namespace kestrava
