// The GDI source on the real desktop (the Xvfb screen under Wine). Prints how long a capture
// takes; the figure is information, not a check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "screen/screen_engine.h"

namespace kestrava {
namespace {

TEST(GdiDisplaySource, EnumeratesAndCapturesThePrimaryDisplay) {
  auto source = CreateDisplaySource();
  std::vector<Rect> displays = source->Displays();
  ASSERT_FALSE(displays.empty());
  // The first enumerated display is the one captured; its rectangle must have a positive area.
  const Rect primary = displays[0];
  ASSERT_FALSE(primary.empty());

  constexpr int kRuns = 20;
  // Result starts as an error and is replaced each run. The last view stays valid because no later
  // Capture runs.
  Result<ImageView> image = Error("");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    image = source->Capture(primary);
    ASSERT_TRUE(image.ok()) << image.error().message();
  }
  // Total elapsed time divided by kRuns gives the mean milliseconds per capture.
  auto per = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start) / kRuns;
  std::printf("GDI capture of %dx%d: %.2f ms per capture (%d runs)\n", primary.width(),
              primary.height(), per.count(), kRuns);

  const ImageView& v = image.value();
  EXPECT_EQ(v.width, primary.width());
  EXPECT_EQ(v.height, primary.height());
  EXPECT_EQ(v.stride, v.width * 4);
  // No row padding: size is exactly stride times height.
  EXPECT_EQ(v.size, static_cast<std::size_t>(v.stride) * v.height);
  EXPECT_EQ(v.order, PixelOrder::kBGRA);
}

TEST(GdiDisplaySource, RefusesAnEmptyRectangle) {
  auto source = CreateDisplaySource();
  EXPECT_FALSE(source->Capture({10, 10, 10, 20}).ok());
}

TEST(GdiScreenEngine, FirstCaptureIsAWholeFrameOfMonitorZero) {
  auto engine = NewScreenEngine(12, 65);
  auto monitors = engine->Monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_TRUE(monitors[0].Primary);
  auto r = engine->CaptureDeltas();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The engine's first call yields a single packet, for monitor 0 only.
  ASSERT_EQ(r.value().size(), 1u);
  const std::string& p = r.value()[0];
  ASSERT_GT(p.size(), 16u);
  EXPECT_EQ(p.substr(0, 2), "KV");
  // Bytes 8 and 9 form a little-endian 16-bit width that must equal monitor 0's width.
  EXPECT_EQ(static_cast<std::uint8_t>(p[8]) | static_cast<std::uint8_t>(p[9]) << 8, monitors[0].Width);
  // The JPEG data starts at byte 16, after the packet header that begins with "KV".
  EXPECT_EQ(static_cast<std::uint8_t>(p[16]), 0xFF);  // a JPEG's start-of-image marker
  EXPECT_EQ(static_cast<std::uint8_t>(p[17]), 0xD8);
}

}  // namespace
}  // namespace kestrava
