// The capture engine on a real Core Audio device. Wine has no loopback capture, so this builds
// the same source on the default recording device, which the test bench feeds with a 1 kHz
// tone (a PulseAudio null sink playing a sine, heard through its monitor); the blocks must carry
// that tone at its level.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "sound/audio_engine.h"
#include "sound/capture_source_win.h"

namespace kestrava {
namespace {

class DefaultRecordingDevice final : public WasapiEndpoint {
 public:
  HRESULT defaultDevice(IMMDeviceEnumerator* e, IMMDevice** device) override {
    return e->GetDefaultAudioEndpoint(eCapture, eConsole, device);
  }
  DWORD streamFlags() const override { return 0; }
};

// Power of one frequency over the samples (Goertzel).
double power(const std::vector<double>& x, double freq) {
  const double w = 2 * std::numbers::pi * freq / 16000;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

TEST(WasapiCapture, RecordingDeviceGivesTheTestToneAtSixteenKilohertzMono) {
  // The tone's peak as a fraction of full scale, as the bench sets it up.
  const char* amplitudeText = std::getenv("KESTRAVA_TEST_TONE_AMPLITUDE");
  ASSERT_NE(amplitudeText, nullptr) << "the bench provides no test tone (KESTRAVA_TEST_TONE_AMPLITUDE)";
  const double amplitude = std::atof(amplitudeText);

  AudioEngine engine(CreateWasapiSource(std::make_shared<DefaultRecordingDevice>()));
  std::mutex mu;
  std::vector<std::string> blocks;
  Status s = engine.Start([&](std::string_view b) {
    std::lock_guard lock(mu);
    blocks.emplace_back(b);
  });
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(engine.Active());
  // A second of sound; bounded in time whatever the device does.
  std::size_t bytes = 0;
  for (int i = 0; i < 300 && bytes < 2 * 16000 + 2 * 4000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu);
    bytes = 0;
    for (auto& b : blocks) bytes += b.size();
  }
  engine.Stop();
  EXPECT_FALSE(engine.Active());

  std::vector<double> x;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i + 1 < blocks.size()) {
      EXPECT_GE(blocks[i].size(), 1600u);  // only the last may be short
    }
    EXPECT_EQ(blocks[i].size() % 2, 0u);
    for (std::size_t j = 0; j + 1 < blocks[i].size(); j += 2)
      x.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(blocks[i][j]) |
                                            static_cast<unsigned char>(blocks[i][j + 1]) << 8));
  }
  ASSERT_GE(x.size(), 16000u) << "less than a second of sound";
  // The start of a stream may still be filling: measure the last half second.
  x.erase(x.begin(), x.end() - 8000);

  double best = 0, bestFreq = 0;
  for (double f = 100; f <= 7900; f += 25) {
    const double p = power(x, f);
    if (p > best) best = p, bestFreq = f;
  }
  double sum = 0;
  for (double v : x) sum += v * v;
  const double rms = std::sqrt(sum / x.size());
  const double expectedRms = amplitude * 32767 / std::sqrt(2.0);
  std::printf("dominant %.0f Hz, RMS %.0f (expected %.0f), %zu blocks\n", bestFreq, rms, expectedRms,
              blocks.size());
  EXPECT_NEAR(bestFreq, 1000, 25);
  // Within 1 dB of the tone.
  EXPECT_NEAR(20 * std::log10(rms / expectedRms), 0.0, 1.0);
}

}  // namespace
}  // namespace kestrava
