// The device's format description and a buffer of its samples: any description is read or
// refused, and the output is whole 16-bit samples inside full scale, as many as the sampling
// grid allows, with the carried position inside one step.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "sound/pcm_converter.h"

namespace {
using kestrava::fuzz::check;
}  // namespace

// Input: one byte n, n bytes of WAVEFORMATEX, two bytes of frame count (little-endian), then the
// sample buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrava;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const std::size_t n = static_cast<std::uint8_t>(in[0]);
  in.remove_prefix(1);
  if (in.size() < n + 2) return 0;
  const auto format = parseWaveFormat(in.substr(0, n));
  check(format.has_value() == (n >= 16), "a description is read exactly when it has 16 bytes");
  if (!format) return 0;
  in.remove_prefix(n);
  const std::uint32_t frames = static_cast<std::uint8_t>(in[0]) | static_cast<std::uint8_t>(in[1]) << 8;
  in.remove_prefix(2);

  PcmConverter conv(*format);
  const bool usable = format->channels > 0 && format->sampleRate > 0 && format->blockAlign > 0;
  // A rate far below any device's would make millions of samples of one buffer.
  if (usable && frames / conv.step() > (1u << 15)) return 0;
  for (int round = 0; round < 2; ++round) {
    const double start = conv.position();
    const std::string out = conv.convert(in, frames);
    check(out.size() % 2 == 0, "whole samples");
    if (!usable) {
      check(out.empty(), "an unusable format gives nothing");
      continue;
    }
    const double expected = frames > start ? std::ceil((frames - start) / conv.step()) : 0;
    check(std::fabs(static_cast<double>(out.size() / 2) - expected) <= 1, "one sample per step");
    check(conv.position() >= 0 && conv.position() < conv.step() + start, "position carried");
    for (std::size_t i = 0; i < out.size(); i += 2) {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(out[i]) |
                                               static_cast<std::uint8_t>(out[i + 1]) << 8);
      check(s >= -32767, "inside full scale");
    }
  }
  return 0;
}
