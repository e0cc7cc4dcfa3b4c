#include "sound/pcm_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrava {

namespace {

// A 32-bit mix format is float only when its tag says so: an integer one read as float gives
// noise at full scale.
bool floatSamples(const MixFormat& f) {
  return f.formatTag == kFormatIeeeFloat || (f.formatTag == kFormatExtensible && f.subFormatFloat);
}

std::uint32_t le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT as it lies in memory.
constexpr unsigned char kIeeeFloatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

std::optional<MixFormat> parseWaveFormat(std::string_view bytes) {
  if (bytes.size() < 16) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  MixFormat f;
  f.formatTag = static_cast<std::uint16_t>(le(p, 2));
  f.channels = static_cast<int>(le(p + 2, 2));
  // The rate is unsigned on the wire; one above INT_MAX is no usable rate.
  const std::uint32_t rate = le(p + 4, 4);
  f.sampleRate = rate > 0x7FFFFFFF ? 0 : static_cast<int>(rate);
  f.blockAlign = static_cast<int>(le(p + 12, 2));
  f.bitsPerSample = static_cast<int>(le(p + 14, 2));
  const std::size_t cbSize = bytes.size() >= 18 ? le(p + 16, 2) : 0;
  if (f.formatTag == kFormatExtensible && cbSize >= 22 && bytes.size() >= 40)
    f.subFormatFloat = std::memcmp(p + 24, kIeeeFloatSubFormat, 16) == 0;
  return f;
}

PcmConverter::PcmConverter(const MixFormat& f)
    : channels_(f.channels),
      sampleRate_(f.sampleRate),
      bytesPerSample_(f.bitsPerSample / 8),
      isFloat_(floatSamples(f)),
      blockAlign_(f.blockAlign) {}

double PcmConverter::step() const { return static_cast<double>(sampleRate_) / kOutputRate; }

double PcmConverter::sampleAt(std::string_view data, std::int64_t frame, int channel) const {
  // 64-bit offsets: a large frame number must not wrap into the buffer.
  const long double start = static_cast<long double>(frame) * blockAlign_ +
                            static_cast<long double>(channel) * bytesPerSample_;
  if (start < 0 || start + bytesPerSample_ > static_cast<long double>(data.size())) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + static_cast<std::size_t>(start);
  switch (bytesPerSample_) {
    case 4: {
      const std::uint32_t bits = le(p, 4);
      if (isFloat_) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return std::isnan(f) ? 0.0 : static_cast<double>(f);
      }
      return static_cast<double>(static_cast<std::int32_t>(bits)) / 2147483648.0;
    }
    case 3: {
      std::int32_t v = static_cast<std::int32_t>(le(p, 3) << 8) >> 8;
      return static_cast<double>(v) / 8388608.0;
    }
    case 2:
      return static_cast<double>(static_cast<std::int16_t>(le(p, 2))) / 32768.0;
    default:
      return 0;
  }
}

std::string PcmConverter::convert(std::string_view data, std::uint32_t frames) {
  std::string out;
  if (channels_ <= 0 || sampleRate_ <= 0 || blockAlign_ <= 0) return out;
  const double stepFrames = step();
  out.reserve((static_cast<std::size_t>(frames / stepFrames) + 2) * 2);
  while (position_ < frames) {
    const auto frame = static_cast<std::int64_t>(position_);
    double sum = 0;
    for (int c = 0; c < channels_; ++c) sum += sampleAt(data, frame, c);
    // An infinite float sample would make the average NaN; it reads as silence.
    double v = sum / channels_;
    if (std::isnan(v)) v = 0;
    v = std::clamp(v, -1.0, 1.0);
    const auto s = static_cast<std::int16_t>(v * 32767);
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
    position_ += stepFrames;
  }
  position_ = std::max(0.0, position_ - frames);
  return out;
}

}  // namespace kestrava
