#include "sound/audio_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sound/fake_capture.h"
#include "sound/pcm_test_util.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using testing::FakeCaptureSource;
using testing::FakePacket;
using testing::floatFormat;
using testing::pcmBuffer;

FakePacket packet(std::uint32_t frames = 480) {
  const MixFormat f = floatFormat(48000, 2);
  return {pcmBuffer(f, frames, [](std::uint32_t, int) { return 0.5; }), frames, 0};
}

// Collects blocks from the capture task.
struct Blocks {
  std::mutex mu;
  std::vector<std::string> got;
  std::thread::id thread;
  AudioSender sender() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      got.emplace_back(b);
      thread = std::this_thread::get_id();
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Polls a condition the capture task makes true; bounded, and not a timing assertion.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(AudioEngine, FailedSetUpReturnsItsTextAndLeavesTheEngineIdle) {
  auto source = std::make_shared<FakeCaptureSource>(floatFormat(48000, 2));
  source->failOpen("nenhum dispositivo de reprodução padrão (0x80070490)",
                   "dispositivo de áudio padrão não encontrado (0x80070490)");
  AudioEngine engine(source);
  Status s = engine.Start([](std::string_view) {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "nenhum dispositivo de reprodução padrão (0x80070490)");
  EXPECT_FALSE(engine.Active());
  engine.Stop();  // returns at once
  engine.Stop();
  // And the next Start tries again.
  source->succeedOpen();
  ASSERT_TRUE(engine.Start([](std::string_view) {}));
  EXPECT_TRUE(engine.Active());
  engine.Stop();
  EXPECT_EQ(source->opens(), 2);
}

TEST(AudioEngine, CapturesOnItsOwnThreadAndStopFlushesTheLastBlock) {
  auto source = std::make_shared<FakeCaptureSource>(floatFormat(48000, 2));
  for (int i = 0; i < 6; ++i) source->queueOnOpen(packet());
  AudioEngine engine(source);
  Blocks blocks;
  ASSERT_TRUE(engine.Start(blocks.sender()));
  EXPECT_TRUE(engine.Active());
  ASSERT_TRUE(eventually([&] { return !blocks.snapshot().empty(); }));
  auto script = source->lastScript();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(script->mu);
    return script->packets.empty();
  }));
  engine.Stop();
  EXPECT_FALSE(engine.Active());
  const auto got = blocks.snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 1600u);
  EXPECT_EQ(got[1].size(), 320u);  // the sixth packet, flushed by Stop
  EXPECT_NE(blocks.thread, std::this_thread::get_id());
  // Opened, used and released on one thread, which is not the caller's.
  EXPECT_TRUE(script->usedOnOneThread());
  {
    std::lock_guard lock(script->mu);
    EXPECT_TRUE(script->destroyed);
    EXPECT_EQ(script->destroyedOn, script->threads.front());
  }
  engine.Stop();  // a second Stop is harmless
  EXPECT_EQ(blocks.snapshot().size(), 2u);
}

TEST(AudioEngine, StartWhileRunningKeepsTheFirstCaptureAndItsSender) {
  auto source = std::make_shared<FakeCaptureSource>(floatFormat(48000, 2));
  AudioEngine engine(source);
  Blocks first, second;
  ASSERT_TRUE(engine.Start(first.sender()));
  ASSERT_TRUE(engine.Start(second.sender()));
  EXPECT_EQ(source->opens(), 1);
  auto script = source->lastScript();
  for (int i = 0; i < 5; ++i) script->add(packet());
  ASSERT_TRUE(eventually([&] { return !first.snapshot().empty(); }));
  engine.Stop();
  EXPECT_TRUE(second.snapshot().empty());
}

TEST(AudioEngine, CaptureFailingAfterItBeganIsReportedOnceTheEngineIsIdle) {
  auto source = std::make_shared<FakeCaptureSource>(floatFormat(48000, 2));
  source->failSizeCall(3, 0x88890004);
  AudioEngine engine(source);
  std::mutex mu;
  std::vector<std::string> failures;
  bool activeInHandler = true;
  Blocks blocks;
  ASSERT_TRUE(engine.Start(blocks.sender(), [&](const Error& e) {
    std::lock_guard lock(mu);
    failures.push_back(e.message());
    activeInHandler = engine.Active();
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !failures.empty();
  }));
  engine.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(failures, (std::vector<std::string>{"GetNextPacketSize falhou (0x88890004)"}));
  EXPECT_FALSE(activeInHandler);
  EXPECT_FALSE(engine.Active());
  EXPECT_TRUE(source->lastScript()->destroyed);
}

TEST(AudioEngine, NoFailureIsReportedForAStopOrAFailedSetUp) {
  auto source = std::make_shared<FakeCaptureSource>(floatFormat(48000, 2));
  AudioEngine engine(source);
  std::atomic<int> failures{0};
  ASSERT_TRUE(engine.Start([](std::string_view) {}, [&](const Error&) { ++failures; }));
  engine.Stop();
  source->failOpen("a", "b");
  EXPECT_FALSE(engine.Start([](std::string_view) {}, [&](const Error&) { ++failures; }));
  EXPECT_EQ(failures.load(), 0);
}

// Start, Stop and Active from several threads at once: one capture at a time, no lost wake-up,
// idle at the end. Meant for ThreadSanitizer.
TEST(AudioEngine, StartAndStopRaceWithoutASecondCapture) {
  auto source = std::make_shared<FakeCaptureSource>(floatFormat(48000, 2));
  AudioEngine engine(source);
  auto sender = [&](std::string_view) {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if ((i + t) % 3 == 0) {
          engine.Stop();
        } else if (engine.Start(sender)) {
          (void)engine.Active();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  engine.Stop();
  EXPECT_FALSE(engine.Active());
  EXPECT_GE(source->opens(), 1);
  EXPECT_EQ(source->maxLiveStreams(), 1);
  // Each capture cleaned up before the engine reported idle.
  EXPECT_EQ(source->liveStreams(), 0);
}

}  // namespace
}  // namespace kestrava
