// Baseline JPEG encoding of a captured image.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "screen/display_source.h"

namespace kestrava {

class JpegEncoder {
 public:
  virtual ~JpegEncoder() = default;
  // Encodes the whole image at `quality` (below 1 taken as 1, above 100 as 100). The bytes are
  // the encoder's own and stay valid until its next Encode. Not reentrant.
  virtual Result<std::span<const std::uint8_t>> Encode(const ImageView& image, int quality) = 0;
};

// TurboJPEG, 4:2:0 chroma subsampling.
std::unique_ptr<JpegEncoder> CreateJpegEncoder();

}  // namespace kestrava
