// The desktop behind the screen engine: which displays exist and what a rectangle of the desktop
// looks like. The Windows implementation is GDI; an X11 one can sit beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "screen/monitor.h"

namespace kestrava {

// Byte order of a 32-bit pixel. GDI hands out B, G, R, X; converting to R, G, B, A would cost a
// pass over the whole frame, so the image says which it is and the hash and the encoder adapt.
enum class PixelOrder { kRGBA, kBGRA };

// A captured image: rows top to bottom, four bytes per pixel, origin at (0, 0) of the capture.
// Borrowed from the source and valid until its next Capture.
struct ImageView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;  // bytes readable from data
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next
  PixelOrder order = PixelOrder::kRGBA;
};

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;

  // The active displays in enumeration order, each with its rectangle in desktop coordinates
  // (position and size of its current display mode). Callable from any task at any time.
  virtual std::vector<Rect> Displays() = 0;

  // Copies the desktop rectangle. Not reentrant: the screen engine calls it under its lock.
  virtual Result<ImageView> Capture(const Rect& rect) = 0;
};

// The platform's display source (GDI on Windows).
std::unique_ptr<DisplaySource> CreateDisplaySource();

}  // namespace kestrava
