// Building device buffers and reading converter output in tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sound/pcm_converter.h"

namespace kestrava::testing {

// One sample value per frame and channel, in -1..1 for integer widths (scaled to the width),
// written as the format stores it.
inline std::string pcmBuffer(const MixFormat& f, std::uint32_t frames,
                             const std::function<double(std::uint32_t frame, int channel)>& value) {
  // Bytes per sample come from the bit width; for example, 16 bits gives 2 and 32 bits gives 4.
  const int width = f.bitsPerSample / 8;
  // A sample is float when the tag says IEEE float, or when the tag is extensible and its
  // sub-format flag marks float.
  const bool isFloat = f.formatTag == kFormatIeeeFloat || (f.formatTag == kFormatExtensible && f.subFormatFloat);
  std::string out(static_cast<std::size_t>(frames) * f.blockAlign, '\0');
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < f.channels; ++c) {
      const double v = value(i, c);
      std::uint32_t bits = 0;
      if (isFloat) {
        const float fv = static_cast<float>(v);
        // The float's four bytes become the low bytes of bits, and the loop below copies width of
        // them.
        std::memcpy(&bits, &fv, 4);
      } else {
        // Full scale is 2^(8*width-1) and the top is one less. At 16 bits, 1.0 rounds to 32768 and
        // is clamped to 32767, 0.5 gives 16384, and -1.0 gives -32768, whose two's-complement low
        // bytes are 00 80.
        const double scale = std::ldexp(1.0, 8 * width - 1);
        const double maxv = scale - 1;
        bits = static_cast<std::uint32_t>(
            static_cast<std::int64_t>(std::fmin(maxv, std::round(v * scale))));
      }
      // Channels are interleaved: frame i starts at i * blockAlign, and channel c sits c * width
      // bytes into it.
      char* p = out.data() + static_cast<std::size_t>(i) * f.blockAlign + c * width;
      // Little-endian: the lowest byte goes first.
      for (int b = 0; b < width; ++b) p[b] = static_cast<char>(bits >> (8 * b) & 0xFF);
    }
  }
  return out;
}

// Reads each byte pair as a little-endian signed 16-bit sample. An odd last byte is dropped,
// because size / 2 rounds down.
inline std::vector<std::int16_t> samples(const std::string& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                       static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
  return out;
}

inline MixFormat floatFormat(int rate, int channels) {
  // For example, a stereo 48000 Hz float frame is 4 * 2 = 8 bytes.
  return {kFormatIeeeFloat, channels, rate, 32, 4 * channels, false};
}
inline MixFormat intFormat(int rate, int channels, int bits, std::uint16_t tag = kFormatPcm) {
  // For example, 16-bit stereo gives 2 * 2 = 4 bytes a frame.
  return {tag, channels, rate, bits, bits / 8 * channels, false};
}

}  // namespace kestrava::testing
