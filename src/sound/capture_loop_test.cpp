#include "sound/capture_loop.h"

#include <gtest/gtest.h>

#include "sound/fake_capture.h"
#include "sound/pcm_test_util.h"

namespace kestrava {
namespace {

using testing::FakeCaptureStream;
using testing::FakePacket;
using testing::FakeStreamScript;
using testing::floatFormat;
using testing::pcmBuffer;
using testing::samples;

// 48 kHz stereo float: a 480-frame packet is 160 output samples, 320 bytes.
class CaptureLoopTest : public ::testing::Test {
 protected:
  CaptureLoopTest() {
    script->format = floatFormat(48000, 2);
  }
  FakePacket packet(double level, std::uint32_t frames = 480, std::uint32_t flags = 0) {
    return {pcmBuffer(script->format, frames, [level](std::uint32_t, int) { return level; }),
            frames, flags};
  }
  // Runs the loop until it ends; the stop is requested at the idle number `stopAtIdle`.
  Status run(int stopAtIdle = 1) {
    FakeCaptureStream stream(script);
    PcmConverter conv(script->format);
    std::stop_source stop;
    return runCaptureLoop(
        stream, conv, stop.get_token(),
        [this](std::string_view b) { blocks.emplace_back(b); },
        [&](std::chrono::milliseconds d, const std::stop_token&) {
          idleSleeps.push_back(d);
          packetsLeftAtIdle.push_back(script->packets.size());
          if (static_cast<int>(idleSleeps.size()) >= stopAtIdle) stop.request_stop();
        });
  }

  std::shared_ptr<FakeStreamScript> script = std::make_shared<FakeStreamScript>();
  std::vector<std::string> blocks;
  std::vector<std::chrono::milliseconds> idleSleeps;
  std::vector<std::size_t> packetsLeftAtIdle;
};

TEST_F(CaptureLoopTest, FivePacketsMakeOneBlockAndNothingIsLeftToFlush) {
  for (int i = 0; i < 5; ++i) script->add(packet(0.5));
  ASSERT_TRUE(run());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size(), 1600u);
  // Converted before release: the fake overwrites each buffer when it is released.
  for (std::int16_t s : samples(blocks[0])) ASSERT_EQ(s, 16383);
  EXPECT_EQ(script->released, (std::vector<std::uint32_t>(5, 480)));
  EXPECT_FALSE(script->releaseWithoutGet);
}

TEST_F(CaptureLoopTest, DrainsEveryWaitingPacketBeforeSleeping) {
  for (int i = 0; i < 7; ++i) script->add(packet(0.25));
  ASSERT_TRUE(run(2));
  ASSERT_EQ(idleSleeps.size(), 2u);
  EXPECT_EQ(idleSleeps[0], std::chrono::milliseconds(20));
  EXPECT_EQ(packetsLeftAtIdle[0], 0u);
  // One block at the fifth packet; the other two packets wait for the stop and go out together.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), 1600u);
  EXPECT_EQ(blocks[1].size(), 640u);
}

TEST_F(CaptureLoopTest, SilentAndEmptyPacketsAreReleasedAndSendNothing) {
  script->add(packet(0.9, 480, kPacketSilent));
  script->add(packet(0.5, 2));  // one sample, frame 0
  script->add({"", 0, 0});
  FakePacket nullData = packet(0.9);
  nullData.nullData = true;
  script->add(nullData);
  script->add(packet(0.9, 480, kPacketSilent));
  script->add(packet(0.5, 4));  // position carried from the 2-frame packet: frame 1 only
  ASSERT_TRUE(run());
  EXPECT_EQ(script->released, (std::vector<std::uint32_t>{480, 2, 0, 480, 480, 4}));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(samples(blocks[0]), (std::vector<std::int16_t>{16383, 16383}));
}

TEST_F(CaptureLoopTest, PureSilenceSendsNothing) {
  for (int i = 0; i < 20; ++i) script->add(packet(0.0, 480, kPacketSilent));
  ASSERT_TRUE(run(3));
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(script->released.size(), 20u);
}

TEST_F(CaptureLoopTest, StopWithNothingPendingSendsNothing) {
  ASSERT_TRUE(run());
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(script->bufferCalls, 0);
}

// Each failing call ends the loop with its own text and the pending samples are dropped.
TEST_F(CaptureLoopTest, FailingCallsEndTheLoopWithTheirText) {
  struct Case {
    const char* name;
    std::map<int, ResultCode> sizeFailures, bufferFailures;
    const char* text;
  };
  const Case cases[] = {
      {"first size query", {{1, 0x88890004}}, {}, "GetNextPacketSize falhou (0x88890004)"},
      {"buffer", {}, {{2, 0x8889000A}}, "GetBuffer falhou (0x8889000A)"},
      {"size after release", {{3, 0x80004005}}, {}, "GetNextPacketSize (2) falhou (0x80004005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<FakeStreamScript>();
    script->format = floatFormat(48000, 2);
    script->sizeFailures = c.sizeFailures;
    script->bufferFailures = c.bufferFailures;
    blocks.clear();
    for (int i = 0; i < 3; ++i) script->add(packet(0.5));
    Status s = run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.text);
    EXPECT_TRUE(blocks.empty());
  }
}

TEST_F(CaptureLoopTest, SuccessCodesAboveZeroAreNotFailures) {
  script->sizeFailures = {{1, 0x08890001}};  // a positive status code
  script->add(packet(0.5));
  // The positive code reads as success with the size left at 0: the loop sleeps, then drains.
  ASSERT_TRUE(run(2));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size(), 320u);
}

}  // namespace
}  // namespace kestrava
