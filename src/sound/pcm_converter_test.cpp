/*
 * Checks PcmConverter and parseWaveFormat against hand-worked numbers. A table of formats is
 * converted from buffers that pcmBuffer builds from a per-frame, per-channel value, and the output
 * is compared at chosen indices. Further tests cover the position carried between buffers, chunked
 * input, short buffers, unusable formats, and parsing of raw WAVEFORMATEX bytes built by
 * waveFormat. Expected values follow from picking frame floor(k * step), averaging the channels,
 * clamping, and cutting v * 32767 towards zero.
 */
#include "sound/pcm_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sound/pcm_test_util.h"

namespace kestrava {
namespace {

using testing::floatFormat;
using testing::intFormat;
using testing::pcmBuffer;
using testing::samples;

// Output sample k is taken from the frame at or just before k * rate / 16000.
struct ConvertCase {
  const char* name;
  MixFormat format;
  std::uint32_t frames;
  // Value of a frame and channel as a fraction of full scale, written by pcmBuffer in the case's
  // format.
  std::function<double(std::uint32_t, int)> value;
  std::size_t expectedCount;
  std::vector<std::pair<std::size_t, std::int16_t>> expected;  // (output index, sample)
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<ConvertCase> cases() {
  // Same layout as the float format, but it is float only through the extensible subformat path.
  MixFormat extFloat = floatFormat(48000, 2);
  extFloat.formatTag = kFormatExtensible;
  extFloat.subFormatFloat = true;
  // At 48 kHz the step is 3, so frames 0, 3, …, 477 give 160 samples, each (0.5 + 0.25) / 2 =
  // 0.375, which times 32767 is 12287.6, cut to 12287. At 44.1 kHz index 100 reads frame
  // floor(275.625) = 275, whose 2750/32768 gives 2749.
  return {
      // Frames off the grid are loud: only every third frame may be heard.
      {"48 kHz stereo float", floatFormat(48000, 2), 480,
       [](std::uint32_t f, int c) { return f % 3 != 0 ? 1.0 : (c == 0 ? 0.5 : 0.25); },
       160, {{0, 12287}, {1, 12287}, {159, 12287}}},
      {"44.1 kHz stereo 16-bit", intFormat(44100, 2, 16), 480,
       [](std::uint32_t f, int) { return f * 10 / 32768.0; },
       175, {{1, 19}, {2, 49}, {100, 2749}, {174, 4789}}},
      // Cut towards zero after scaling by 32767, so positive values lose their last step.
      {"16 kHz mono 16-bit", intFormat(16000, 1, 16), 6,
       [](std::uint32_t f, int) {
         // At step 1 each frame is one sample: 1000/32768 * 32767 = 999.97 gives 999, -1 gives
         // -32767, and ±1/32768 both cut to 0.
         const double v[] = {0, 1000, 32767, -32768, 1, -1};
         return v[f] / 32768.0;
       },
       6, {{0, 0}, {1, 999}, {2, 32766}, {3, -32767}, {4, 0}, {5, 0}}},
      {"8 kHz mono 16-bit gives each frame twice", intFormat(8000, 1, 16), 3,
       [](std::uint32_t f, int) { return (f + 1) * 0.25; },
       6, {{0, 8191}, {1, 8191}, {2, 16383}, {3, 16383}, {4, 24575}, {5, 24575}}},
      {"six channels average", floatFormat(48000, 6), 6,
       [](std::uint32_t, int c) { return c < 2 ? 0.6 : 0.0; }, 2, {{0, 6553}, {1, 6553}}},
      {"24-bit packed", intFormat(48000, 2, 24), 6,
       [](std::uint32_t f, int c) { return f == 0 ? (c == 0 ? 0.5 : 0.25) : -0.5; },
       2, {{0, 12287}, {1, -16383}}},
      // An integer format of 32 bits read as float would give full scale or noise.
      {"32-bit integer PCM", intFormat(16000, 1, 32), 3,
       [](std::uint32_t f, int) { return f == 0 ? 0.5 : (f == 1 ? -0.25 : 0.999); },
       3, {{0, 16383}, {1, -8191}, {2, 32734}}},
      {"32-bit integer, extensible PCM subformat", intFormat(16000, 1, 32, kFormatExtensible), 2,
       [](std::uint32_t f, int) { return f == 0 ? 0.5 : -1.0; }, 2, {{0, 16383}, {1, -32767}}},
      {"float full scale and beyond", floatFormat(16000, 1), 6,
       [](std::uint32_t f, int) {
         // Values past ±1 are clamped before scaling, so 2.5 gives 32767 and -7.0 gives -32767.
         const double v[] = {1.0, -1.0, 2.5, -7.0, 0.5, -0.5};
         return v[f];
       },
       6, {{0, 32767}, {1, -32767}, {2, 32767}, {3, -32767}, {4, 16383}, {5, -16383}}},
      {"extensible float subformat", extFloat, 3,
       [](std::uint32_t, int c) { return c == 0 ? 1.0 : 0.0; }, 1, {{0, 16383}}},
      // Not a number is silence; infinities clamp, and opposite ones cancel into silence.
      {"NaN and infinities", floatFormat(16000, 2), 4,
       [](std::uint32_t f, int c) {
         // Frame 1 averages 0 (NaN read as silence) with 0.5, giving 0.25 and 8191; frame 3 sums
         // +inf and -inf to NaN, which becomes 0.
         if (f == 0) return kNaN;
         if (f == 1) return c == 0 ? kNaN : 0.5;
         if (f == 2) return kInf;
         return c == 0 ? kInf : -kInf;
       },
       4, {{0, 0}, {1, 8191}, {2, 32767}, {3, 0}}},
  };
}

// More worked cases: at 8 kHz the step is 0.5, so each frame is given twice; six channels with two
// at 0.6 average to 0.2, giving 6553; 32-bit -0.25 gives -8191.75, cut to -8191.
TEST(PcmConverter, ConvertsEachFormatToSixteenKilohertzMono) {
  for (const ConvertCase& c : cases()) {
    SCOPED_TRACE(c.name);
    PcmConverter conv(c.format);
    const std::string in = pcmBuffer(c.format, c.frames, c.value);
    const auto out = samples(conv.convert(in, c.frames));
    ASSERT_EQ(out.size(), c.expectedCount);
    for (auto [index, sample] : c.expected) EXPECT_EQ(out[index], sample) << "sample " << index;
  }
}

// Of the four combinations of tag and subformat, only the float tag, or the extensible tag with
// subFormatFloat, is float.
TEST(PcmConverter, FloatOnlyForTheFloatTagOrSubformat) {
  EXPECT_TRUE(PcmConverter(floatFormat(48000, 2)).isFloat());
  MixFormat ext = intFormat(48000, 2, 32, kFormatExtensible);
  EXPECT_FALSE(PcmConverter(ext).isFloat());
  ext.subFormatFloat = true;
  EXPECT_TRUE(PcmConverter(ext).isFloat());
  EXPECT_FALSE(PcmConverter(intFormat(48000, 2, 32)).isFloat());
}

TEST(PcmConverter, CarriesTheSamplingPositionAcrossBuffers) {
  const MixFormat f = intFormat(44100, 2, 16);
  const std::string in = pcmBuffer(f, 480, [](std::uint32_t, int) { return 0.1; });
  PcmConverter conv(f);
  // After 175 samples the position is past 480 by about 2.344 frames (175 * 2.75625 - 480), so the
  // next buffer fits only 174 positions.
  EXPECT_EQ(conv.convert(in, 480).size(), 175u * 2);
  EXPECT_GE(conv.position(), 0.4125);
  EXPECT_EQ(conv.convert(in, 480).size(), 174u * 2);

  // A second of sound in device-sized pieces is a second of output, give or take a sample.
  PcmConverter whole(f);
  std::size_t total = 0;
  // 100 pieces of 441 frames are 44100 frames, one second at this rate.
  for (int i = 0; i < 100; ++i) total += whole.convert(in, 441).size() / 2;
  EXPECT_NEAR(static_cast<double>(total), 16000.0, 1.0);
  EXPECT_LT(whole.position(), whole.step());
}

TEST(PcmConverter, ChunkedInputGivesTheSameSamplesAsOneBuffer) {
  const MixFormat f = floatFormat(48000, 2);
  auto wave = [](std::uint32_t i, int c) { return std::sin(i * 0.01 + c) * 0.8; };
  const std::string all = pcmBuffer(f, 4800, wave);
  PcmConverter one(f), pieces(f);
  const std::string expected = one.convert(all, 4800);
  std::string got;
  // The sizes add to 4800 and cut off the three-frame grid, so identical bytes show that each
  // sample lands on the same frame as in one conversion.
  const std::uint32_t sizes[] = {1, 2, 479, 480, 1000, 7, 2831};
  std::uint32_t at = 0;
  for (std::uint32_t n : sizes) {
    got += pieces.convert(std::string_view(all).substr(at * f.blockAlign, n * f.blockAlign), n);
    at += n;
  }
  ASSERT_EQ(at, 4800u);
  EXPECT_EQ(got, expected);
}

TEST(PcmConverter, ShortBuffersReadSilenceWhereTheyEnd) {
  const MixFormat f = intFormat(16000, 2, 16);
  std::string in = pcmBuffer(f, 4, [](std::uint32_t, int) { return 0.5; });
  in.resize(3 * f.blockAlign + 2);  // the fourth frame has its left sample only
  PcmConverter conv(f);
  // Six frames are asked of a buffer holding three and a half, so frames 4 and 5 lie wholly past
  // the end and give 0.
  const auto out = samples(conv.convert(in, 6));
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[2], 16383);
  EXPECT_EQ(out[3], 8191);  // right channel missing: (0.5 + 0) / 2
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(conv.sampleAt(in, -1, 0), 0.0);
  EXPECT_EQ(conv.sampleAt(in, 4, 0), 0.0);
  // 2^62 frames times the block align overflows 64-bit integers; sampleAt's long double offset
  // keeps it past the end instead of wrapping.
  EXPECT_EQ(conv.sampleAt(in, std::int64_t{1} << 62, 0), 0.0);
  EXPECT_EQ(conv.convert({}, 0), "");
}

TEST(PcmConverter, UnusableFormatsGiveNothing) {
  // In MixFormat field order: zero channels, zero rate, zero block align, negative channels; each
  // fails convert's first check.
  const MixFormat bad[] = {{kFormatPcm, 0, 48000, 16, 4, false},
                           {kFormatPcm, 2, 0, 16, 4, false},
                           {kFormatPcm, 2, 48000, 16, 0, false},
                           {kFormatPcm, -2, 48000, 16, 4, false}};
  const std::string in(4800, '\x7f');
  for (const MixFormat& f : bad) {
    PcmConverter conv(f);
    EXPECT_EQ(conv.convert(in, 100), "");
  }
  // Widths the converter does not know read as silence rather than as some other width.
  const MixFormat eight = intFormat(16000, 1, 8);
  // Eight bits give a width of 1 byte, which sampleAt maps to 0.
  EXPECT_EQ(samples(PcmConverter(eight).convert("\x7f\x7f", 2)), (std::vector<std::int16_t>{0, 0}));
}

// WAVEFORMATEX (and its extension) as the device hands it out.
std::string waveFormat(std::uint16_t tag, int channels, std::uint32_t rate, int bits, int cbSize,
                       const std::string& subFormat = "") {
  std::string b;
  auto put = [&b](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  const int align = channels * bits / 8;
  // Tag, channels, rate, bytes per second, block align and bits, then cbSize, make 18 bytes.
  put(tag, 2), put(channels, 2), put(rate, 4), put(rate * align, 4), put(align, 2), put(bits, 2);
  put(cbSize, 2);
  // Two fields of two and four bytes put the 16-byte subformat at offset 24, where parseWaveFormat
  // compares it; the whole is 40 bytes.
  if (!subFormat.empty()) put(bits, 2), put(3, 4), b += subFormat;
  return b;
}

TEST(ParseWaveFormat, ReadsTheDevicesFormatAndItsSubformat) {
  // The two subformats differ only in their first byte; only floatSub makes the converter float.
  const std::string floatSub("\x03\0\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 16);
  const std::string pcmSub("\x01\0\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 16);
  auto f = parseWaveFormat(waveFormat(kFormatExtensible, 2, 48000, 32, 22, floatSub));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channels, 2);
  EXPECT_EQ(f->sampleRate, 48000);
  EXPECT_EQ(f->bitsPerSample, 32);
  EXPECT_EQ(f->blockAlign, 8);
  EXPECT_TRUE(PcmConverter(*f).isFloat());

  f = parseWaveFormat(waveFormat(kFormatExtensible, 2, 48000, 32, 22, pcmSub));
  ASSERT_TRUE(f);
  EXPECT_FALSE(PcmConverter(*f).isFloat());
  // An extension that cbSize does not announce, or that is cut short, is not read.
  EXPECT_FALSE(parseWaveFormat(waveFormat(kFormatExtensible, 2, 48000, 32, 0, floatSub))->subFormatFloat);
  // 39 bytes, one short of the 40 the subformat needs.
  EXPECT_FALSE(parseWaveFormat(waveFormat(kFormatExtensible, 2, 48000, 32, 22, floatSub).substr(0, 39))
                   ->subFormatFloat);
  // Only the 16 base bytes, so cbSize reads as 0 and the float tag alone decides.
  f = parseWaveFormat(waveFormat(kFormatIeeeFloat, 1, 44100, 32, 0).substr(0, 16));
  ASSERT_TRUE(f);
  EXPECT_TRUE(PcmConverter(*f).isFloat());
  EXPECT_FALSE(parseWaveFormat(std::string(15, '\0')));
  // 0x80000000 is above INT_MAX, so the rate is read as 0 and a converter built from this format
  // gives nothing.
  EXPECT_EQ(parseWaveFormat(waveFormat(kFormatPcm, 1, 0x80000000u, 16, 0))->sampleRate, 0);
}

}  // namespace
}  // namespace kestrava
