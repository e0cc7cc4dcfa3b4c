#include "screen/tile_hash.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <smmintrin.h>
#define KESTRAVA_TILE_HASH_SSE41 1
#endif

namespace kestrava {

namespace {

constexpr std::uint32_t kFnvOffset = 0x811C9DC5u;
constexpr std::uint32_t kFnvPrime = 0x01000193u;
constexpr int kStep = 4;  // every fourth pixel of every fourth row
constexpr int kTileBytes = kTileSize * 4;

inline std::uint32_t mixPixel(std::uint32_t h, const std::uint8_t* p, int r, int b) {
  h = (h ^ p[r]) * kFnvPrime;
  h = (h ^ p[1]) * kFnvPrime;
  return (h ^ p[b]) * kFnvPrime;
}

inline int redOffset(PixelOrder order) { return order == PixelOrder::kRGBA ? 0 : 2; }

// Whole rows can be read without checking each sample.
bool rowsAreComplete(const ImageView& image) {
  if (image.data == nullptr || image.stride < image.width * 4) return false;
  const std::size_t lastRowEnd = static_cast<std::size_t>(image.height - 1) * image.stride +
                                 static_cast<std::size_t>(image.width) * 4;
  return image.size >= lastRowEnd;
}

void hashTilesCareful(const ImageView& image, const TileGrid& g, std::uint32_t* out) {
  for (int row = 0; row < g.rows; ++row)
    for (int col = 0; col < g.columns; ++col)
      out[row * g.columns + col] =
          hashSubImage(image, col * kTileSize, row * kTileSize, std::min(image.width, (col + 1) * kTileSize),
                       std::min(image.height, (row + 1) * kTileSize));
}

// The narrower last column of one sampled row.
inline void mixPartialColumn(const ImageView& image, const std::uint8_t* line, int col, std::uint32_t* h,
                             int r, int b) {
  std::uint32_t acc = h[col];
  for (int x = col * kTileSize; x < image.width; x += kStep)
    acc = mixPixel(acc, line + static_cast<std::size_t>(x) * 4, r, b);
  h[col] = acc;
}

template <int kLanes>
inline void mixFullTiles(const std::uint8_t* line, std::uint32_t* h, int r, int b) {
  std::uint32_t acc[kLanes];
  for (int j = 0; j < kLanes; ++j) acc[j] = h[j];
  for (int x = 0; x < kTileBytes; x += kStep * 4)
    for (int j = 0; j < kLanes; ++j) acc[j] = mixPixel(acc[j], line + j * kTileBytes + x, r, b);
  for (int j = 0; j < kLanes; ++j) h[j] = acc[j];
}

#ifdef KESTRAVA_TILE_HASH_SSE41

#define KESTRAVA_SSE41 __attribute__((target("sse4.1")))

KESTRAVA_SSE41 inline __m128i load32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// kVectors groups of four full-width tiles of one sampled row, each group one vector of four
// FNV states; the groups' chains are independent and interleave. `cols` holds 4 * kVectors tile
// columns; columns past the last full one repeat it, computing the same value twice.
template <bool kBgra, int kVectors>
KESTRAVA_SSE41 void mixGroups(const std::uint8_t* line, const int* cols, std::uint32_t* h) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  const __m128i prime = _mm_set1_epi32(static_cast<int>(kFnvPrime));
  const std::uint8_t* lane[4 * kVectors];
  __m128i acc[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    const int* c = cols + 4 * v;
    for (int l = 0; l < 4; ++l) lane[4 * v + l] = line + c[l] * kTileBytes;
    acc[v] = _mm_set_epi32(static_cast<int>(h[c[3]]), static_cast<int>(h[c[2]]),
                           static_cast<int>(h[c[1]]), static_cast<int>(h[c[0]]));
  }
  for (int x = 0; x < kTileBytes; x += kStep * 4) {
    for (int v = 0; v < kVectors; ++v) {
      const std::uint8_t* const* p = lane + 4 * v;
      const __m128i px = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load32(p[0] + x), load32(p[1] + x)),
                                            _mm_unpacklo_epi32(load32(p[2] + x), load32(p[3] + x)));
      const __m128i c0 = _mm_and_si128(px, mask);
      const __m128i c1 = _mm_and_si128(_mm_srli_epi32(px, 8), mask);
      const __m128i c2 = _mm_and_si128(_mm_srli_epi32(px, 16), mask);
      __m128i a = acc[v];
      a = _mm_mullo_epi32(_mm_xor_si128(a, kBgra ? c2 : c0), prime);
      a = _mm_mullo_epi32(_mm_xor_si128(a, c1), prime);
      a = _mm_mullo_epi32(_mm_xor_si128(a, kBgra ? c0 : c2), prime);
      acc[v] = a;
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    const int* c = cols + 4 * v;
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc[v]);
    for (int l = 0; l < 4; ++l) h[c[l]] = lanes[l];
  }
}

template <bool kBgra>
KESTRAVA_SSE41 void hashRowsVector(const ImageView& image, const TileGrid& g, std::uint32_t* out) {
  const int r = kBgra ? 2 : 0, b = 2 - r;
  const int full = image.width / kTileSize;
  const int groups = (full + 3) / 4;
  int cols[16];
  for (int row = 0; row < g.rows; ++row) {
    std::uint32_t* h = out + static_cast<std::size_t>(row) * g.columns;
    std::fill(h, h + g.columns, kFnvOffset);
    const int y1 = std::min(image.height, (row + 1) * kTileSize);
    for (int y = row * kTileSize; y < y1; y += kStep) {
      const std::uint8_t* line = image.data + static_cast<std::size_t>(y) * image.stride;
      for (int first = 0; first < groups; first += 4) {
        const int n = std::min(4, groups - first);
        for (int l = 0; l < 4 * n; ++l) cols[l] = std::min(first * 4 + l, full - 1);
        switch (n) {
          case 4: mixGroups<kBgra, 4>(line, cols, h); break;
          case 3: mixGroups<kBgra, 3>(line, cols, h); break;
          case 2: mixGroups<kBgra, 2>(line, cols, h); break;
          default: mixGroups<kBgra, 1>(line, cols, h); break;
        }
      }
      if (full < g.columns) mixPartialColumn(image, line, full, h, r, b);
    }
  }
}

#endif  // KESTRAVA_TILE_HASH_SSE41

bool prepare(const ImageView& image, std::vector<std::uint32_t>& out, TileGrid& g) {
  g = tileGrid(image.width, image.height);
  out.resize(static_cast<std::size_t>(g.count()));
  if (g.count() == 0) return false;
  if (!rowsAreComplete(image)) {
    hashTilesCareful(image, g, out.data());
    return false;
  }
  return true;
}

}  // namespace

TileGrid tileGrid(int width, int height) {
  if (width <= 0 || height <= 0) return {};
  return {(width + kTileSize - 1) / kTileSize, (height + kTileSize - 1) / kTileSize};
}

std::uint32_t hashSubImage(const ImageView& image, int x0, int y0, int x1, int y1) {
  const int r = redOffset(image.order), b = 2 - r;
  std::uint32_t h = kFnvOffset;
  for (int y = y0; y < y1; y += kStep) {
    for (int x = x0; x < x1; x += kStep) {
      const std::size_t off = static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4;
      if (image.data == nullptr || off + 4 > image.size) continue;
      h = mixPixel(h, image.data + off, r, b);
    }
  }
  return h;
}

namespace detail {

void hashTilesScalar(const ImageView& image, std::vector<std::uint32_t>& out) {
  TileGrid g;
  if (!prepare(image, out, g)) return;
  const int r = redOffset(image.order), b = 2 - r;
  const int full = image.width / kTileSize;
  for (int row = 0; row < g.rows; ++row) {
    std::uint32_t* h = out.data() + static_cast<std::size_t>(row) * g.columns;
    std::fill(h, h + g.columns, kFnvOffset);
    const int y1 = std::min(image.height, (row + 1) * kTileSize);
    for (int y = row * kTileSize; y < y1; y += kStep) {
      const std::uint8_t* line = image.data + static_cast<std::size_t>(y) * image.stride;
      int col = 0;
      for (; col + 8 <= full; col += 8) mixFullTiles<8>(line + col * kTileBytes, h + col, r, b);
      for (; col + 4 <= full; col += 4) mixFullTiles<4>(line + col * kTileBytes, h + col, r, b);
      for (; col < full; ++col) mixFullTiles<1>(line + col * kTileBytes, h + col, r, b);
      if (full < g.columns) mixPartialColumn(image, line, full, h, r, b);
    }
  }
}

bool hashTilesVectorAvailable() {
#ifdef KESTRAVA_TILE_HASH_SSE41
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") != 0;
  }();
  return available;
#else
  return false;
#endif
}

void hashTilesVector(const ImageView& image, std::vector<std::uint32_t>& out) {
#ifdef KESTRAVA_TILE_HASH_SSE41
  TileGrid g;
  if (!prepare(image, out, g)) return;
  if (image.order == PixelOrder::kBGRA) hashRowsVector<true>(image, g, out.data());
  else hashRowsVector<false>(image, g, out.data());
#else
  hashTilesScalar(image, out);
#endif
}

}  // namespace detail

void hashTiles(const ImageView& image, std::vector<std::uint32_t>& out) {
  if (detail::hashTilesVectorAvailable()) detail::hashTilesVector(image, out);
  else detail::hashTilesScalar(image, out);
}

}  // namespace kestrava
