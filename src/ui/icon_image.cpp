/*
 * Renders the mark into an icon image in memory: a bitmap header, a 256-entry palette, one palette
 * index per pixel and a 1-bit mask. Each pixel is sampled 4 × 4 times against a rounded tile and
 * the glyph. The share of samples inside the tile decides whether the pixel is opaque, and the
 * share inside the glyph picks a shade between blue and white.
 */
#include "ui/icon_image.h"

#include <algorithm>
#include <cmath>

namespace kestrava {

namespace {

// The accent blue of the card bar; the glyph is white, blended over it.
constexpr int kBlueR = 0x1F, kBlueG = 0x82, kBlueB = 0xB5;
constexpr int kSubsamples = 4;

// Writes least significant byte first, the order in which the header's fields are stored.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Unit square coordinates, y downwards.
bool insideTile(double u, double v) {
  constexpr double lo = 0.03, hi = 0.97, r = 0.22;
  if (u < lo || u > hi || v < lo || v > hi) return false;
  // The nearest point of the inner rectangle inset by the corner radius. Inside that rectangle the
  // distance is 0; near a corner it is tested against r. For example, (0.05, 0.05) measures from
  // (0.25, 0.25), about 0.28 away, so it lies outside.
  const double cx = std::clamp(u, lo + r, hi - r);
  const double cy = std::clamp(v, lo + r, hi - r);
  return (u - cx) * (u - cx) + (v - cy) * (v - cy) <= r * r;
}

double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  // t projects the point onto the segment and is clamped so the nearest point stays between the
  // ends; every call passes distinct ends, so the length is never zero.
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double qx = ax + t * dx - px, qy = ay + t * dy - py;
  return std::sqrt(qx * qx + qy * qy);
}

// A "K": a stem and two arms.
bool insideGlyph(double u, double v) {
  // Half of 0.15, so the arms are as wide as the stem (0.42 − 0.27).
  constexpr double half = 0.075;
  if (u >= 0.27 && u <= 0.42 && v >= 0.21 && v <= 0.79) return true;
  if (segmentDistance(u, v, 0.40, 0.53, 0.72, 0.22) <= half) return true;
  return segmentDistance(u, v, 0.50, 0.45, 0.75, 0.78) <= half;
}

}  // namespace

std::vector<std::uint8_t> markIconImage(int size) {
  // Mask rows are padded to 4 bytes, and both 16 and 32 give 4 bytes per row. Size 32 therefore
  // comes to 40 + 1024 + 1024 + 128 = 2216 bytes.
  const int maskStride = ((size + 31) / 32) * 4;
  std::vector<std::uint8_t> out;
  out.reserve(40 + 1024 + size * size + maskStride * size);

  // BITMAPINFOHEADER: the height counts the colour image and the mask.
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(size));
  put32(out, static_cast<std::uint32_t>(2 * size));
  put16(out, 1);
  put16(out, 8);
  put32(out, 0);  // no compression
  put32(out, static_cast<std::uint32_t>(size * size));
  put32(out, 0);
  put32(out, 0);
  put32(out, 256);
  put32(out, 256);

  // Index 0 is black, the colour of transparent pixels (the mask keeps the screen there);
  // 1..255 run from the blue tile to the white glyph.
  for (int i = 0; i < 256; ++i) {
    const double t = i == 0 ? 0.0 : (i - 1) / 254.0;
    auto mix = [&](int from) { return static_cast<std::uint8_t>(std::lround(from + (255 - from) * t)); };
    if (i == 0) {
      put32(out, 0);
    } else {
      // Each palette entry is blue, green, red and a zero byte.
      out.push_back(mix(kBlueB));
      out.push_back(mix(kBlueG));
      out.push_back(mix(kBlueR));
      out.push_back(0);
    }
  }

  std::vector<std::uint8_t> index(static_cast<std::size_t>(size * size));
  std::vector<bool> opaque(index.size());
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inTile = 0, inGlyph = 0;
      for (int sy = 0; sy < kSubsamples; ++sy) {
        for (int sx = 0; sx < kSubsamples; ++sx) {
          const double u = (x + (sx + 0.5) / kSubsamples) / size;
          const double v = (y + (sy + 0.5) / kSubsamples) / size;
          if (!insideTile(u, v)) continue;
          ++inTile;
          if (insideGlyph(u, v)) ++inGlyph;
        }
      }
      const std::size_t at = static_cast<std::size_t>(y * size + x);
      // A pixel is opaque when at least 8 of its 16 samples lie in the tile, so inTile is never
      // zero in the division below.
      opaque[at] = inTile * 2 >= kSubsamples * kSubsamples;
      // For example, 8 samples in the tile with 4 in the glyph give 1 + round(127) = 128, halfway
      // between blue (1) and white (255).
      index[at] = opaque[at]
                      ? static_cast<std::uint8_t>(1 + std::lround(254.0 * inGlyph / inTile))
                      : 0;
    }
  }

  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) out.push_back(index[static_cast<std::size_t>(y * size + x)]);
  }
  for (int y = size - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(maskStride), 0);
    for (int x = 0; x < size; ++x) {
      // A set bit marks a transparent pixel, and the leftmost pixel of each byte is its top bit.
      if (!opaque[static_cast<std::size_t>(y * size + x)]) row[x / 8] |= 0x80 >> (x % 8);
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace kestrava
