// CaptureDeltas on a synthetic 1920 x 1080 desktop: a still screen (capture view + tile hashes,
// no encoding), a changed screen (hashes + JPEG at quality 65 + packet) and the JPEG encoder
// alone on the same frame, for comparison. The source hands out a view of its frame as GDI's
// capture would: no copy on the engine's side.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
//   ninja -C build/rel screen_bench && build/rel/src/screen/screen_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "screen/screen_engine.h"

namespace kestrava {
namespace {

constexpr int kW = 1920, kH = 1080;

// An office desktop: a gradient wallpaper, flat window frames and blocks of text-like dots.
std::vector<std::uint8_t> syntheticDesktop() {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(kW) * kH * 4);
  std::mt19937 rng(1234);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
      p[0] = static_cast<std::uint8_t>(120 + y / 9);  // B
      p[1] = static_cast<std::uint8_t>(60 + x / 16);  // G
      p[2] = static_cast<std::uint8_t>(30 + (x + y) / 24);
      p[3] = 255;
    }
  struct Win {
    int x, y, w, h;
  };
  for (Win w : {Win{80, 60, 1100, 700}, Win{900, 300, 900, 650}, Win{0, 1040, 1920, 40}}) {
    for (int y = w.y; y < w.y + w.h && y < kH; ++y)
      for (int x = w.x; x < w.x + w.w && x < kW; ++x) {
        std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
        const bool titleBar = y < w.y + 30;
        const bool text = !titleBar && (y - w.y) % 18 < 12 && (x - w.x) % 400 < 360 && rng() % 5 == 0;
        const std::uint8_t v = titleBar ? 70 : text ? 20 : 245;
        p[0] = p[1] = p[2] = v;
      }
  }
  return f;
}

class StaticSource final : public DisplaySource {
 public:
  StaticSource() : frame_(syntheticDesktop()) {}
  std::vector<Rect> Displays() override { return {{0, 0, kW, kH}}; }
  Result<ImageView> Capture(const Rect&) override { return view(); }
  ImageView view() const { return {frame_.data(), frame_.size(), kW, kH, kW * 4, PixelOrder::kBGRA}; }
  // Changes one sampled pixel, as a blinking caret would.
  void blink() { frame_[0] ^= 0xFF; }

 private:
  std::vector<std::uint8_t> frame_;
};

// Time stands still: the 3-second refresh never fires inside a benchmark.
const auto kFrozen = std::chrono::steady_clock::time_point(std::chrono::hours(1));

void BM_CaptureDeltasStill(benchmark::State& state) {
  auto source = std::make_unique<StaticSource>();
  ScreenEngine engine(12, 65, std::move(source), CreateJpegEncoder(), [] { return kFrozen; });
  (void)engine.CaptureDeltas();  // the first, whole frame
  for (auto _ : state) {
    auto r = engine.CaptureDeltas();
    if (!r.ok() || !r.value().empty()) state.SkipWithError("a still screen produced a packet");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CaptureDeltasStill)->Unit(benchmark::kMillisecond);

void BM_CaptureDeltasChanged(benchmark::State& state) {
  auto owned = std::make_unique<StaticSource>();
  StaticSource* source = owned.get();
  ScreenEngine engine(12, 65, std::move(owned), CreateJpegEncoder(), [] { return kFrozen; });
  (void)engine.CaptureDeltas();
  std::size_t bytes = 0;
  for (auto _ : state) {
    source->blink();
    auto r = engine.CaptureDeltas();
    if (!r.ok() || r.value().size() != 1) {
      state.SkipWithError("a changed screen produced no packet");
      break;
    }
    bytes = r.value()[0].size();
  }
  state.counters["packet_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptureDeltasChanged)->Unit(benchmark::kMillisecond);

void BM_TurboJpegEncodeOnly(benchmark::State& state) {
  StaticSource source;
  auto encoder = CreateJpegEncoder();
  std::size_t bytes = 0;
  for (auto _ : state) {
    source.blink();
    auto r = encoder->Encode(source.view(), 65);
    if (!r.ok()) {
      state.SkipWithError("encoding failed");
      break;
    }
    bytes = r.value().size();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TurboJpegEncodeOnly)->Unit(benchmark::kMillisecond);

void BM_HashTiles(benchmark::State& state) {
  StaticSource source;
  std::vector<std::uint32_t> hashes;
  for (auto _ : state) {
    hashTiles(source.view(), hashes);
    benchmark::DoNotOptimize(hashes.data());
  }
}
BENCHMARK(BM_HashTiles)->Unit(benchmark::kMicrosecond);

// The path taken on processors without SSE4.1, for comparison.
void BM_HashTilesScalar(benchmark::State& state) {
  StaticSource source;
  std::vector<std::uint32_t> hashes;
  for (auto _ : state) {
    detail::hashTilesScalar(source.view(), hashes);
    benchmark::DoNotOptimize(hashes.data());
  }
}
BENCHMARK(BM_HashTilesScalar)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrava

BENCHMARK_MAIN();
