/*
 * Turns captures of the active monitor into frame packets. CaptureDeltas takes the lock, captures
 * the current bounds and hashes the tiles into scratch_. It compares those hashes with lastHashes
 * and only encodes and wraps a packet when a hash differs or a full refresh is due. SetMonitor
 * clears the hashes and the refresh time, so the next capture goes out whole. encodePacket writes
 * the 16-byte header and then copies in the JPEG.
 */
#include "screen/screen_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kestrava {

void to_json(nlohmann::json& j, const MonitorInfo& m) {
  j = nlohmann::json{{"index", m.Index}, {"x", m.X},          {"y", m.Y},
                     {"width", m.Width}, {"height", m.Height}, {"primary", m.Primary}};
}

// Header layout: "KV", a version byte, a zero byte, then five 16-bit little-endian fields: left,
// top, width, height, and the JPEG length split into halves. A 70000-byte JPEG stores 4464 at
// bytes 12-13 and 1 at bytes 14-15.
std::string encodePacket(int width, int height, std::span<const std::uint8_t> jpeg) {
  std::string p(kFrameHeaderSize + jpeg.size(), '\0');
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    p[at] = static_cast<char>(v & 0xFF);
    p[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  p[0] = 'K';
  p[1] = 'V';
  p[2] = 1;  // format version
  p[3] = 0;
  put16(4, 0);  // left and top: the packet always carries the whole monitor
  put16(6, 0);
  put16(8, static_cast<std::uint32_t>(width));
  put16(10, static_cast<std::uint32_t>(height));
  const auto n = static_cast<std::uint32_t>(jpeg.size());
  put16(12, n & 0xFFFF);
  put16(14, n >> 16);
  if (!jpeg.empty()) std::memcpy(p.data() + kFrameHeaderSize, jpeg.data(), jpeg.size());
  return p;
}

ScreenEngine::ScreenEngine(int fps, int quality, std::unique_ptr<DisplaySource> display,
                           std::unique_ptr<JpegEncoder> encoder, SteadyNow now)
    : display_(std::move(display)),
      encoder_(std::move(encoder)),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      quality_(quality),
      fps_(fps) {
  // This starts the refresh timer at construction; the empty lastHashes still forces the first
  // capture out whole.
  bounds = displayBounds(0);
  screenWidth = bounds.width();
  screenHeight = bounds.height();
  lastFullSync = now_();
}

Rect ScreenEngine::displayBounds(int index) const {
  std::vector<Rect> displays = display_->Displays();
  if (index < 0 || static_cast<std::size_t>(index) >= displays.size()) return kFallbackBounds;
  const Rect& r = displays[static_cast<std::size_t>(index)];
  return r.empty() ? kFallbackBounds : r;
}

std::vector<MonitorInfo> ScreenEngine::Monitors() const {
  std::vector<Rect> displays = display_->Displays();
  const std::size_t n = std::max<std::size_t>(displays.size(), 1);
  std::vector<MonitorInfo> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Rect r = i < displays.size() && !displays[i].empty() ? displays[i] : kFallbackBounds;
    out.push_back({static_cast<int>(i), r.minX, r.minY, r.width(), r.height(), i == 0});
  }
  return out;
}

Status ScreenEngine::SetMonitor(long long index) {
  // n is at least 1, so index 0 is accepted even when no display is listed, and captures then use
  // the fallback rectangle.
  const long long n = std::max<long long>(static_cast<long long>(display_->Displays().size()), 1);
  if (index < 0 || index >= n) return Error(fmt::format("monitor {} não existe (há {})", index, n));
  const Rect r = displayBounds(static_cast<int>(index));
  std::lock_guard lock(mu);
  activeMonitor = static_cast<int>(index);
  bounds = r;
  screenWidth = r.width();
  screenHeight = r.height();
  // Clearing both the hashes and the refresh time makes the next CaptureDeltas send the new
  // monitor whole.
  lastHashes.clear();
  lastFullSync = {};
  return {};
}

int ScreenEngine::ActiveMonitor() const {
  std::lock_guard lock(mu);
  return activeMonitor;
}

Rect ScreenEngine::CurrentBounds() const {
  std::lock_guard lock(mu);
  return bounds;
}

Result<std::vector<std::string>> ScreenEngine::CaptureDeltas() {
  std::lock_guard lock(mu);
  if (bounds.empty()) bounds = displayBounds(activeMonitor);

  Result<ImageView> captured = display_->Capture(bounds);
  if (!captured) return captured.error();
  const ImageView& image = captured.value();
  screenWidth = image.width;
  screenHeight = image.height;
  const auto t = now_();

  // A refresh is forced, for example, when the last packet was built at 10.0 s and now is 13.5 s,
  // since 3.5 s exceeds the 3-second interval.
  const bool forced = lastHashes.empty() || lastFullSync == std::chrono::steady_clock::time_point{} ||
                      t - lastFullSync > kFullSyncInterval;
  hashTiles(image, scratch_);
  bool changed = forced;
  // A tile with no old hash is compared against 0, and the loop stops at the first difference.
  for (std::size_t i = 0; !changed && i < scratch_.size(); ++i)
    changed = scratch_[i] != (i < lastHashes.size() ? lastHashes[i] : 0u);
  // Swapping keeps both vectors' allocations, and the new hashes become the reference even when
  // nothing changed.
  lastHashes.swap(scratch_);
  if (!changed) return std::vector<std::string>{};

  // The refresh clock restarts whenever a packet is attempted, so an unchanged screen is resent 3
  // seconds after the last one.
  lastFullSync = t;
  Result<std::span<const std::uint8_t>> jpeg = encoder_->Encode(image, quality_);
  if (!jpeg) {
    // The change was never sent: without this the next tick would compare against it and stay
    // quiet until the refresh.
    lastHashes.clear();
    return jpeg.error();
  }
  std::vector<std::string> packets;
  packets.push_back(encodePacket(image.width, image.height, jpeg.value()));
  return packets;
}

}  // namespace kestrava
