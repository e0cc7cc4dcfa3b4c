// ScreenEngine: captures the monitor the technician watches, tells from a sampled hash per
// 128 x 128 tile whether anything changed, and turns the picture into a frame packet
// ("KV", version 1, a 16-byte header, then one JPEG of the whole monitor).
//
// One engine serves every session of the process. A plain lock guards all of its state and is
// held across capture, hashing and encoding, so SetMonitor, CurrentBounds and ActiveMonitor wait
// for a capture in progress. Monitors takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "screen/display_source.h"
#include "screen/jpeg_encoder.h"
#include "screen/monitor.h"
#include "screen/tile_hash.h"

namespace kestrava {

inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::chrono::seconds kFullSyncInterval{3};
// Stands in for a display that cannot be read.
inline constexpr Rect kFallbackBounds{0, 0, 1920, 1080};

// The frame packet in one allocation of exactly 16 + jpeg.size() bytes.
std::string encodePacket(int width, int height, std::span<const std::uint8_t> jpeg);

// What the frame task needs of the engine; lets the task be tested with a scripted source.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Zero or one packet: one when a sampled pixel changed or a refresh is due.
  virtual Result<std::vector<std::string>> CaptureDeltas() = 0;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class ScreenEngine final : public FrameSource {
 public:
  // Captures monitor 0. `now` is the clock of the refresh rule (steady_clock when empty).
  ScreenEngine(int fps, int quality, std::unique_ptr<DisplaySource> display,
               std::unique_ptr<JpegEncoder> encoder, SteadyNow now = {});

  Result<std::vector<std::string>> CaptureDeltas() override;
  // "monitor %d não existe (há %d)" for an index outside the displays; nothing changes then.
  Status SetMonitor(long long index);
  // One entry per display, at least one. No lock.
  std::vector<MonitorInfo> Monitors() const;
  int ActiveMonitor() const;
  Rect CurrentBounds() const;

  int fps() const { return fps_; }
  int quality() const { return quality_; }

 private:
  // The rectangle of display `index`, or the fallback when there is none, the index is out of
  // range or the rectangle is empty.
  Rect displayBounds(int index) const;

  const std::unique_ptr<DisplaySource> display_;
  const std::unique_ptr<JpegEncoder> encoder_;
  const SteadyNow now_;

  mutable std::mutex mu;
  std::vector<std::uint32_t> lastHashes;  // by tile number; empty: next frame goes out whole
  std::vector<std::uint32_t> scratch_;    // the new hashes, swapped with lastHashes
  const int quality_;
  const int fps_;
  std::chrono::steady_clock::time_point lastFullSync;  // zero: a refresh is due
  int screenWidth = 0, screenHeight = 0;
  int activeMonitor = 0;
  Rect bounds;
};

// The engine on the platform's display source and TurboJPEG.
std::unique_ptr<ScreenEngine> NewScreenEngine(int fps, int quality);

}  // namespace kestrava
