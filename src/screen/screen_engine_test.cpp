#include "screen/screen_engine.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "screen/fake_display.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplaySource;
using testing::ManualSteadyClock;
using testing::RecordingEncoder;

std::vector<std::uint8_t> randomImage(int w, int h, int stride, unsigned seed) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(stride) * h);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// --- tile grid and hash -------------------------------------------------------------------------

struct GridCase {
  int w, h, columns, rows, lastColumnWidth, lastRowHeight;
};

class TileGridTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(TileGridTest, CountsAndLastTileExtent) {
  const GridCase c = GetParam();
  TileGrid g = tileGrid(c.w, c.h);
  EXPECT_EQ(g.columns, c.columns);
  EXPECT_EQ(g.rows, c.rows);

  // The last tile of the grid covers exactly the narrower column and shorter row.
  auto pixels = randomImage(c.w, c.h, c.w * 4, 7);
  ImageView img{pixels.data(), pixels.size(), c.w, c.h, c.w * 4, PixelOrder::kRGBA};
  std::vector<std::uint32_t> hashes;
  hashTiles(img, hashes);
  ASSERT_EQ(hashes.size(), static_cast<std::size_t>(c.columns * c.rows));
  EXPECT_EQ(hashes.back(), hashSubImage(img, c.w - c.lastColumnWidth, c.h - c.lastRowHeight, c.w, c.h));
  if (c.lastColumnWidth != kTileSize) {  // a full-width tile would also hash the same pixels
    EXPECT_NE(hashes.back(), hashSubImage(img, c.w - kTileSize, c.h - c.lastRowHeight, c.w, c.h));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TileGridTest,
                         ::testing::Values(GridCase{1920, 1080, 15, 9, 128, 56},
                                           GridCase{1366, 768, 11, 6, 86, 128},
                                           GridCase{1280, 800, 10, 7, 128, 32},
                                           GridCase{128, 128, 1, 1, 128, 128},
                                           GridCase{129, 1, 2, 1, 1, 1},
                                           GridCase{5, 3, 1, 1, 5, 3}));

TEST(TileGrid, EmptyImageHasNoTiles) {
  EXPECT_EQ(tileGrid(0, 1080).count(), 0);
  EXPECT_EQ(tileGrid(1920, 0).count(), 0);
  std::vector<std::uint32_t> hashes{1, 2, 3};
  hashTiles(ImageView{}, hashes);
  EXPECT_TRUE(hashes.empty());
}

TEST(HashSubImage, IsFnv1aOverRedGreenBlue) {
  // One pixel "abc" + alpha: FNV-1a("abc") = 0x1A47E90B; alpha is not fed.
  const std::uint8_t rgba[4] = {'a', 'b', 'c', 0x7F};
  const std::uint8_t bgra[4] = {'c', 'b', 'a', 0x00};
  EXPECT_EQ(hashSubImage({rgba, 4, 1, 1, 4, PixelOrder::kRGBA}, 0, 0, 1, 1), 0x1A47E90Bu);
  EXPECT_EQ(hashSubImage({bgra, 4, 1, 1, 4, PixelOrder::kBGRA}, 0, 0, 1, 1), 0x1A47E90Bu);
  // Nothing sampled: the offset basis.
  EXPECT_EQ(hashSubImage({rgba, 4, 1, 1, 4, PixelOrder::kRGBA}, 0, 0, 0, 0), 0x811C9DC5u);
}

TEST(HashSubImage, SamplesEveryFourthPixelOfEveryFourthRow) {
  auto pixels = randomImage(16, 16, 64, 3);
  ImageView img{pixels.data(), pixels.size(), 16, 16, 64, PixelOrder::kRGBA};
  const std::uint32_t before = hashSubImage(img, 0, 0, 16, 16);
  struct Touch {
    int x, y;
    bool sampled;
  };
  for (Touch t : {Touch{0, 0, true}, Touch{4, 8, true}, Touch{12, 12, true}, Touch{1, 0, false},
                  Touch{0, 1, false}, Touch{5, 5, false}, Touch{15, 15, false}}) {
    auto copy = pixels;
    copy[(t.y * 16 + t.x) * 4] ^= 0xFF;
    ImageView changed{copy.data(), copy.size(), 16, 16, 64, PixelOrder::kRGBA};
    EXPECT_EQ(hashSubImage(changed, 0, 0, 16, 16) != before, t.sampled) << t.x << "," << t.y;
  }
  // The alpha byte of a sampled pixel is not part of the hash.
  auto copy = pixels;
  copy[3] ^= 0xFF;
  EXPECT_EQ(hashSubImage({copy.data(), copy.size(), 16, 16, 64, PixelOrder::kRGBA}, 0, 0, 16, 16), before);
}

TEST(HashSubImage, SkipsSamplesBeyondTheBuffer) {
  auto pixels = randomImage(8, 8, 32, 5);
  ImageView whole{pixels.data(), pixels.size(), 8, 8, 32, PixelOrder::kRGBA};
  // Rows 4..7 cut off: only the samples of row 0 remain.
  ImageView shortBuf{pixels.data(), 4 * 32, 8, 8, 32, PixelOrder::kRGBA};
  EXPECT_EQ(hashSubImage(shortBuf, 0, 0, 8, 8), hashSubImage(whole, 0, 0, 8, 4));
  // A buffer ending inside a sample's four bytes skips that sample.
  ImageView partial{pixels.data(), 4 * 4 + 3, 8, 8, 32, PixelOrder::kRGBA};
  EXPECT_EQ(hashSubImage(partial, 0, 0, 8, 8), hashSubImage(whole, 0, 0, 4, 1));
}

struct LayoutCase {
  int w, h, padding;
  PixelOrder order;
  std::size_t cut;  // bytes removed from the end of the buffer
};

class HashTilesTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(HashTilesTest, EveryPathAgreesWithThePerTileDefinition) {
  const LayoutCase c = GetParam();
  const int stride = c.w * 4 + c.padding;
  auto pixels = randomImage(c.w, c.h, stride, static_cast<unsigned>(c.w * 31 + c.h));
  ImageView img{pixels.data(), pixels.size() - c.cut, c.w, c.h, stride, c.order};
  TileGrid g = tileGrid(c.w, c.h);
  std::vector<std::uint32_t> expected;
  for (int r = 0; r < g.rows; ++r)
    for (int col = 0; col < g.columns; ++col) {
      int x0 = col * kTileSize, y0 = r * kTileSize;
      expected.push_back(
          hashSubImage(img, x0, y0, std::min(c.w, x0 + kTileSize), std::min(c.h, y0 + kTileSize)));
    }
  struct Path {
    const char* name;
    void (*fn)(const ImageView&, std::vector<std::uint32_t>&);
  };
  std::vector<Path> paths{{"hashTiles", hashTiles}, {"scalar", detail::hashTilesScalar}};
  if (detail::hashTilesVectorAvailable()) paths.push_back({"vector", detail::hashTilesVector});
  for (const Path& p : paths) {
    std::vector<std::uint32_t> hashes{42, 43};  // stale content is overwritten
    p.fn(img, hashes);
    EXPECT_EQ(hashes, expected) << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HashTilesTest,
    ::testing::Values(LayoutCase{1920, 1080, 0, PixelOrder::kRGBA, 0},
                      LayoutCase{1920, 1080, 0, PixelOrder::kBGRA, 0},
                      LayoutCase{1366, 768, 0, PixelOrder::kBGRA, 0},
                      LayoutCase{1664, 130, 0, PixelOrder::kRGBA, 0},  // 13 full columns: 8 + 4 + 1
                      LayoutCase{2560 + 7, 260, 0, PixelOrder::kBGRA, 0},  // 20 full: 4 + 1 vectors
                      LayoutCase{512, 128, 0, PixelOrder::kRGBA, 0},
                      LayoutCase{130, 5, 12, PixelOrder::kRGBA, 0},
                      LayoutCase{3, 3, 0, PixelOrder::kRGBA, 0},
                      LayoutCase{300, 300, 0, PixelOrder::kRGBA, 4000},  // short buffer
                      LayoutCase{300, 300, 0, PixelOrder::kBGRA, 1}));

// --- packets ------------------------------------------------------------------------------------

TEST(EncodePacket, HeaderLayout) {
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
  std::string p = encodePacket(1920, 1080, jpeg);
  const std::string expected("KV\x01\x00" "\x00\x00\x00\x00" "\x80\x07\x38\x04" "\x06\x00\x00\x00"
                             "\xFF\xD8\x01\x02\xFF\xD9", 22);
  EXPECT_EQ(p, expected);
  // Width and height keep their low 16 bits.
  std::string wide = encodePacket(70000, 65537, {});
  ASSERT_EQ(wide.size(), 16u);
  EXPECT_EQ(static_cast<std::uint8_t>(wide[8]), 70000 & 0xFF);
  EXPECT_EQ(static_cast<std::uint8_t>(wide[9]), (70000 >> 8) & 0xFF);
  EXPECT_EQ(static_cast<std::uint8_t>(wide[10]), 1);
  EXPECT_EQ(static_cast<std::uint8_t>(wide[11]), 0);
}

std::uint32_t le32(const std::string& p, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[at + 3])) << 24;
}
int le16(const std::string& p, std::size_t at) {
  return static_cast<std::uint8_t>(p[at]) | static_cast<std::uint8_t>(p[at + 1]) << 8;
}

TEST(ScreenEngineJpeg, PacketCarriesADecodableBaselineJpegOfTheWholeMonitor) {
  for (PixelOrder order : {PixelOrder::kRGBA, PixelOrder::kBGRA}) {
    auto display = std::make_unique<FakeDisplaySource>(std::vector<Rect>{{0, 0, 1366, 768}});
    display->setOrder(order);
    ScreenEngine engine(12, 65, std::move(display), CreateJpegEncoder());
    auto r = engine.CaptureDeltas();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value().size(), 1u);
    const std::string& p = r.value()[0];
    EXPECT_EQ(p.substr(0, 8), std::string("KV\x01\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(le16(p, 8), 1366);
    EXPECT_EQ(le16(p, 10), 768);
    ASSERT_EQ(le32(p, 12), p.size() - 16);

    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(p.data() + 16),
                                  static_cast<unsigned long>(p.size() - 16), &w, &h, &sub, &cs),
              0);
    EXPECT_EQ(w, 1366);
    EXPECT_EQ(h, 768);
    // The colours survive: the fake's pixel (0,0) is R 0, G 0, B 0 and (100,50) R 226 G 150 B 86.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    ASSERT_EQ(tjDecompress2(d, reinterpret_cast<const unsigned char*>(p.data() + 16),
                            static_cast<unsigned long>(p.size() - 16), rgb.data(), w, 0, h, TJPF_RGB, 0),
              0);
    tjDestroy(d);
    const unsigned char* px = &rgb[(50 * w + 100) * 3];
    EXPECT_NEAR(px[1], 150, 24);  // green varies slowly in the pattern: little JPEG loss there
  }
}

TEST(JpegEncoder, QualityIsClampedToOneToHundred) {
  std::vector<std::uint8_t> pixels = randomImage(64, 64, 256, 9);
  ImageView img{pixels.data(), pixels.size(), 64, 64, 256, PixelOrder::kRGBA};
  auto enc = CreateJpegEncoder();
  auto bytes = [&](int q) {
    auto r = enc->Encode(img, q);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::vector<std::uint8_t>(r.value().begin(), r.value().end())
                  : std::vector<std::uint8_t>{};
  };
  EXPECT_EQ(bytes(-5), bytes(1));
  EXPECT_EQ(bytes(0), bytes(1));
  EXPECT_EQ(bytes(250), bytes(100));
  EXPECT_LT(bytes(65).size(), bytes(100).size());
  auto q65 = bytes(65);
  ASSERT_GE(q65.size(), 4u);
  EXPECT_EQ(q65[0], 0xFF);
  EXPECT_EQ(q65[1], 0xD8);
  EXPECT_EQ(q65[q65.size() - 2], 0xFF);
  EXPECT_EQ(q65.back(), 0xD9);
}

TEST(JpegEncoder, RefusesAnImageShorterThanItsRows) {
  std::vector<std::uint8_t> pixels(100);
  auto enc = CreateJpegEncoder();
  EXPECT_FALSE(enc->Encode({pixels.data(), pixels.size(), 64, 64, 256, PixelOrder::kRGBA}, 65).ok());
  EXPECT_FALSE(enc->Encode({nullptr, 0, 0, 0, 0, PixelOrder::kRGBA}, 65).ok());
}

// --- the engine ---------------------------------------------------------------------------------

class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(std::vector<Rect> displays = {{0, 0, 1920, 1080}, {1920, 0, 3286, 768}}) {
    auto d = std::make_unique<FakeDisplaySource>(std::move(displays));
    auto e = std::make_unique<RecordingEncoder>();
    display = d.get();
    encoder = e.get();
    engine = std::make_unique<ScreenEngine>(12, 65, std::move(d), std::move(e),
                                            [this] { return clock.now(); });
  }

  // Packets of one capture; a failure is a test failure.
  std::vector<std::string> capture() {
    auto r = engine->CaptureDeltas();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : std::vector<std::string>{};
  }

  ManualSteadyClock clock;
  FakeDisplaySource* display;
  RecordingEncoder* encoder;
  std::unique_ptr<ScreenEngine> engine;
};

TEST_F(EngineTest, ChangeDetectionAndTheThreeSecondRefresh) {
  struct Step {
    const char* what;
    std::chrono::nanoseconds advance;
    int touchX, touchY;  // -1: no change
    bool packet;
  };
  const Step steps[] = {
      {"first capture is always whole", 0ns, -1, -1, true},
      {"100 ms later, unchanged", 100ms, -1, -1, false},
      {"a pixel at odd x and odd y is not sampled", 100ms, 501, 333, false},
      {"nor is one in a sampled row between samples", 100ms, 502, 332, false},
      {"a sampled pixel changes", 100ms, 500, 332, true},
      {"still 2.9 s after that packet", 2900ms, 777, 777, false},
      {"exactly 3 s is not more than 3 s", 100ms, -1, -1, false},
      {"just over 3 s: refresh", 1ns, -1, -1, true},
      {"the refresh restarted the 3 s", 2s, -1, -1, false},
      {"last tile's sampled pixel", 100ms, 1916, 1076, true},
      {"quiet again", 3s, -1, -1, false},
      {"3 s after the last packet", 100ms, -1, -1, true},
  };
  std::uint8_t v = 1;
  for (const Step& s : steps) {
    clock.advance(s.advance);
    if (s.touchX >= 0) display->setPixel(s.touchX, s.touchY, v, v, v), ++v;
    auto packets = capture();
    EXPECT_EQ(packets.size(), s.packet ? 1u : 0u) << s.what;
  }
  EXPECT_EQ(display->captures(), static_cast<int>(std::size(steps)));
}

TEST_F(EngineTest, EncodesAtTheConfiguredQualityOnlyWhenAPacketIsDue) {
  capture();
  capture();
  clock.advance(4s);
  capture();
  EXPECT_EQ(encoder->qualities(), (std::vector<int>{65, 65}));
}

TEST_F(EngineTest, CaptureFailureLeavesTheHashesAlone) {
  capture();
  display->failNextCapture();
  auto r = engine->CaptureDeltas();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "captura falhou");
  EXPECT_TRUE(capture().empty());  // the failed capture did not reset change detection
}

TEST_F(EngineTest, EncodingFailureIsRetriedOnTheNextCapture) {
  capture();
  display->setPixel(0, 0, 9, 9, 9);
  encoder->failNextEncode();
  auto r = engine->CaptureDeltas();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "codificação falhou");
  // The change never reached the technician: the next tick sends the frame.
  EXPECT_EQ(capture().size(), 1u);
  EXPECT_TRUE(capture().empty());
}

TEST_F(EngineTest, SetMonitorSwitchesBoundsAndForcesAWholeFrame) {
  capture();
  ASSERT_TRUE(engine->SetMonitor(1).ok());
  EXPECT_EQ(engine->ActiveMonitor(), 1);
  EXPECT_EQ(engine->CurrentBounds(), (Rect{1920, 0, 3286, 768}));
  auto packets = capture();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(le16(packets[0], 8), 1366);
  EXPECT_EQ(le16(packets[0], 10), 768);
  EXPECT_EQ(packets[0].substr(16), "JPEG:1366x768:q65");
  EXPECT_EQ(display->captured().back(), (Rect{1920, 0, 3286, 768}));
  // Back to the same monitor: forced again even though nothing changed.
  ASSERT_TRUE(engine->SetMonitor(1).ok());
  EXPECT_EQ(capture().size(), 1u);
}

TEST_F(EngineTest, SetMonitorRefusesIndicesOutsideTheDisplays) {
  capture();
  struct Case {
    long long index;
    const char* message;
  };
  for (Case c : {Case{-1, "monitor -1 não existe (há 2)"}, Case{2, "monitor 2 não existe (há 2)"},
                 Case{10000000000LL, "monitor 10000000000 não existe (há 2)"}}) {
    Status s = engine->SetMonitor(c.index);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
  }
  EXPECT_EQ(engine->ActiveMonitor(), 0);
  EXPECT_EQ(engine->CurrentBounds(), (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(capture().empty());  // capture state untouched: no forced frame
}

TEST_F(EngineTest, MonitorsListsEveryDisplayWithThePrimaryFirst) {
  EXPECT_EQ(engine->Monitors(), (std::vector<MonitorInfo>{{0, 0, 0, 1920, 1080, true},
                                                          {1, 1920, 0, 1366, 768, false}}));
  EXPECT_EQ(nlohmann::json(engine->Monitors()[1]).dump(),
            R"({"height":768,"index":1,"primary":false,"width":1366,"x":1920,"y":0})");
}

TEST(ScreenEngineDisplays, FallbackRectangleWhenDisplaysAreMissingOrEmpty) {
  auto d = std::make_unique<FakeDisplaySource>(std::vector<Rect>{});
  FakeDisplaySource* display = d.get();
  ScreenEngine engine(12, 65, std::move(d), std::make_unique<RecordingEncoder>());
  EXPECT_EQ(engine.CurrentBounds(), kFallbackBounds);
  EXPECT_EQ(engine.Monitors(), (std::vector<MonitorInfo>{{0, 0, 0, 1920, 1080, true}}));
  EXPECT_TRUE(engine.SetMonitor(0).ok());
  Status s = engine.SetMonitor(1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "monitor 1 não existe (há 1)");

  // A display whose mode reads as an empty rectangle is replaced by the fallback too.
  display->setDisplays({{0, 0, 1280, 800}, {1280, 0, 1280, 900}});
  EXPECT_EQ(engine.Monitors()[1], (MonitorInfo{1, 0, 0, 1920, 1080, false}));
  ASSERT_TRUE(engine.SetMonitor(1).ok());
  EXPECT_EQ(engine.CurrentBounds(), kFallbackBounds);
}

TEST(ScreenEngineConcurrency, SessionCallsWaitForACaptureInProgress) {
  auto d = std::make_unique<FakeDisplaySource>(
      std::vector<Rect>{{0, 0, 640, 480}, {640, 0, 1280, 480}});
  ScreenEngine engine(12, 65, std::move(d), CreateJpegEncoder());
  // Both threads only count here; the checks run on this thread after the join, so a failure
  // is reported instead of leaving a joinable thread behind an early return.
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> switches{0};
  int captures = 0, failedCaptures = 0, packets = 0;
  std::thread frames([&] {
    // At least kRounds captures, and on until as many switches ran beside them (bounded).
    for (; captures < kRounds || (switches.load() < kRounds && captures < 100 * kRounds);
         ++captures) {
      auto r = engine.CaptureDeltas();
      if (r.ok())
        packets += static_cast<int>(r.value().size());
      else
        ++failedCaptures;
    }
    done = true;
  });
  int refused = 0, wrongBounds = 0, emptyLists = 0;
  while (!done) {
    const int n = switches.load();
    if (!engine.SetMonitor(n % 2).ok())
      ++refused;
    else if (engine.CurrentBounds().minX != (engine.ActiveMonitor() == 0 ? 0 : 640))
      ++wrongBounds;  // only this thread switches
    if (engine.Monitors().empty()) ++emptyLists;
    switches = n + 1;
  }
  frames.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(wrongBounds, 0);
  EXPECT_EQ(emptyLists, 0);
  EXPECT_EQ(failedCaptures, 0);
  EXPECT_GE(captures, kRounds);
  EXPECT_GT(switches.load(), 0);
  EXPECT_GT(packets, 0);
}

}  // namespace
}  // namespace kestrava
