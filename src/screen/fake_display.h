// Test doubles of the screen engine's platform edge: a scripted desktop and a recording encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "screen/display_source.h"
#include "screen/jpeg_encoder.h"

namespace kestrava::testing {

// A desktop whose displays and pixels the test sets. Capture hands out a view of its own frame
// (no copy), resized and repainted with a fixed pattern when the requested size changes.
class FakeDisplaySource final : public DisplaySource {
 public:
  explicit FakeDisplaySource(std::vector<Rect> displays = {{0, 0, 1920, 1080}})
      : displays_(std::move(displays)) {}

  std::vector<Rect> Displays() override {
    std::lock_guard lock(mu_);
    return displays_;
  }
  Result<ImageView> Capture(const Rect& rect) override {
    std::lock_guard lock(mu_);
    ++captures_;
    captured_.push_back(rect);
    if (failNext_) {
      failNext_ = false;
      return Error("captura falhou");
    }
    if (rect.width() != width_ || rect.height() != height_) paint(rect.width(), rect.height());
    if (animate_) frame_[0] ^= 0xFF;  // a sampled pixel: every capture differs
    return ImageView{frame_.data(), frame_.size(), width_, height_, width_ * 4, order_};
  }

  void setDisplays(std::vector<Rect> d) {
    std::lock_guard lock(mu_);
    displays_ = std::move(d);
  }
  // Pixel (x, y) of the next captures, relative to the capture's origin.
  void setPixel(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::lock_guard lock(mu_);
    std::uint8_t* p = frame_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
    const bool rgba = order_ == PixelOrder::kRGBA;
    p[rgba ? 0 : 2] = r;
    p[1] = g;
    p[rgba ? 2 : 0] = b;
  }
  void setAlpha(int x, int y, std::uint8_t a) {
    std::lock_guard lock(mu_);
    frame_[(static_cast<std::size_t>(y) * width_ + x) * 4 + 3] = a;
  }
  void failNextCapture() {
    std::lock_guard lock(mu_);
    failNext_ = true;
  }
  // Every capture changes a sampled pixel, as a playing video would.
  void setAnimate(bool on) {
    std::lock_guard lock(mu_);
    animate_ = on;
  }
  void setOrder(PixelOrder o) {
    std::lock_guard lock(mu_);
    order_ = o;
  }
  // Paints the frame at the size of the first display (what the first capture will ask for).
  void prepare(int w, int h) {
    std::lock_guard lock(mu_);
    paint(w, h);
  }
  int captures() const {
    std::lock_guard lock(mu_);
    return captures_;
  }
  std::vector<Rect> captured() const {
    std::lock_guard lock(mu_);
    return captured_;
  }

 private:
  void paint(int w, int h) {
    width_ = w;
    height_ = h;
    frame_.assign(static_cast<std::size_t>(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = frame_.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        p[0] = static_cast<std::uint8_t>(x * 7 + y);
        p[1] = static_cast<std::uint8_t>(y * 3);
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
        p[3] = 255;
      }
  }

  mutable std::mutex mu_;
  std::vector<Rect> displays_;
  std::vector<std::uint8_t> frame_;
  int width_ = 0, height_ = 0;
  PixelOrder order_ = PixelOrder::kRGBA;
  bool failNext_ = false;
  bool animate_ = false;
  int captures_ = 0;
  std::vector<Rect> captured_;
};

// Returns "JPEG:<w>x<h>:q<quality>" as the image; records every call.
class RecordingEncoder final : public JpegEncoder {
 public:
  Result<std::span<const std::uint8_t>> Encode(const ImageView& image, int quality) override {
    std::lock_guard lock(mu_);
    qualities_.push_back(quality);
    if (failNext_) {
      failNext_ = false;
      return Error("codificação falhou");
    }
    out_ = "JPEG:" + std::to_string(image.width) + "x" + std::to_string(image.height) + ":q" +
           std::to_string(quality);
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out_.data()),
                                         out_.size());
  }
  void failNextEncode() {
    std::lock_guard lock(mu_);
    failNext_ = true;
  }
  std::vector<int> qualities() const {
    std::lock_guard lock(mu_);
    return qualities_;
  }

 private:
  mutable std::mutex mu_;
  std::string out_;
  std::vector<int> qualities_;
  bool failNext_ = false;
};

// Steady time that moves only when told; readable from any thread.
class ManualSteadyClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point t_{std::chrono::hours(1000)};
};

}  // namespace kestrava::testing
