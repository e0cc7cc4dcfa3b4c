/*
 * Tests the self-test against a fake capture source whose packets are queued up front. The wait it
 * passes returns once the source has drained them, not after three real seconds. The tests read
 * the log by capturing stdout, and check both the figures of a good run and the early return on a
 * failed start.
 */
#include "sound/self_test.h"

#include <gtest/gtest.h>

#include <thread>

#include "sound/fake_capture.h"
#include "sound/pcm_test_util.h"

namespace kestrava {
namespace {

using testing::FakeCaptureSource;
using testing::floatFormat;

TEST(AudioSelfTest, ReportsBytesBlocksAndRate) {
  auto source = std::make_shared<FakeCaptureSource>(floatFormat(48000, 2));
  // 480 stereo float frames at 8 bytes each make a 3840-byte packet, all at 0.1.
  const std::string pcm = testing::pcmBuffer(floatFormat(48000, 2), 480,
                                             [](std::uint32_t, int) { return 0.1; });
  // Six identical packets, handed out when the source is opened.
  for (int i = 0; i < 6; ++i) source->queueOnOpen({pcm, 480, 0});
  AudioEngine engine(source);
  std::chrono::seconds asked{0};
  ::testing::internal::CaptureStdout();
  // This wait records the length it was asked for, then polls the source's script under its lock
  // every millisecond, for at most about five seconds, until no packet is left.
  runAudioSelfTest(engine, [&](std::chrono::seconds d) {
    asked = d;
    auto script = source->lastScript();
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(script->mu);
        if (script->packets.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(asked, std::chrono::seconds(3));
  EXPECT_NE(log.find("=== TESTE DE ÁUDIO (3s) ==="), std::string::npos);
  // 1600 bytes in a block, then 320 flushed by the stop; 1920 / 3 / 1024 = 0.625.
  EXPECT_NE(log.find("AUDIO TESTE: 1920 bytes em 2 blocos (0.6 KB/s teóricos)"), std::string::npos)
      << log;
  EXPECT_FALSE(engine.Active());
}

TEST(AudioSelfTest, ReportsAFailedStart) {
  auto source = std::make_shared<FakeCaptureSource>(floatFormat(48000, 2));
  // The first text is the error Start reports, and it is the one the failure line must show.
  source->failOpen("Initialize (loopback) falhou (0x88890003)", "Initialize do áudio falhou (0x88890003)");
  AudioEngine engine(source);
  bool waited = false;
  ::testing::internal::CaptureStdout();
  runAudioSelfTest(engine, [&](std::chrono::seconds) { waited = true; });
  const std::string log = ::testing::internal::GetCapturedStdout();
  // A failed start returns before the wait, so the wait lambda never runs.
  EXPECT_FALSE(waited);
  EXPECT_NE(log.find("AUDIO TESTE: FALHOU — Initialize (loopback) falhou (0x88890003)"),
            std::string::npos) << log;
}

}  // namespace
}  // namespace kestrava
