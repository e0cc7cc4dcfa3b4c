// Conversion of the device's mix format to what the technician's console plays: 16 kHz, one
// channel, signed 16-bit little-endian samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrava {

inline constexpr int kOutputRate = 16000;

// The parts of a device's mix format the conversion needs (WAVEFORMATEX and, for the
// extensible tag, whether its subformat is IEEE float).
struct MixFormat {
  std::uint16_t formatTag = 0;
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  int blockAlign = 0;
  bool subFormatFloat = false;  // meaningful for the extensible tag only
};

inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kFormatIeeeFloat = 3;
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Reads a format as the device gives it: WAVEFORMATEX bytes (at least the 16 bytes up to the
// bits per sample), followed for the extensible tag by its extension, whose subformat is taken
// only when cbSize and the size both cover it. Nothing when shorter than 16 bytes.
std::optional<MixFormat> parseWaveFormat(std::string_view bytes);

// Picks one input frame per output sample (no interpolation, no filter) and averages its
// channels. The sampling position carries from one buffer to the next, so consecutive buffers
// keep one grid. Not thread-safe: one converter per capture.
class PcmConverter {
 public:
  explicit PcmConverter(const MixFormat& format);

  // `frames` frames of `data`; samples past the end of `data` read as 0.
  std::string convert(std::string_view data, std::uint32_t frames);
  // One channel of one frame, as -1..1 (unclamped for float); 0 outside the buffer, for widths
  // other than 2, 3 and 4 bytes, and for a float that is not a number.
  double sampleAt(std::string_view data, std::int64_t frame, int channel) const;

  bool isFloat() const { return isFloat_; }
  double position() const { return position_; }
  // Input frames per output sample.
  double step() const;

 private:
  int channels_;
  int sampleRate_;
  int bytesPerSample_;
  bool isFloat_;
  int blockAlign_;
  double position_ = 0;
};

}  // namespace kestrava
