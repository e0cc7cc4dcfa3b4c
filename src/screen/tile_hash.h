// Change detection: the 128 x 128 tile grid and its sampled 32-bit FNV-1a hash.
#pragma once

#include <cstdint>
#include <vector>

#include "screen/display_source.h"

namespace kestrava {

inline constexpr int kTileSize = 128;

struct TileGrid {
  int columns = 0;
  int rows = 0;
  int count() const { return columns * rows; }
};
// ceil(width / 128) x ceil(height / 128); the last column and row may be narrower.
TileGrid tileGrid(int width, int height);

// 32-bit FNV-1a over R, G, B of every fourth pixel of every fourth row of [x0, x1) x [y0, y1),
// starting at (x0, y0). A sample whose four bytes would lie beyond the buffer is skipped.
std::uint32_t hashSubImage(const ImageView& image, int x0, int y0, int x1, int y1);

// Every tile's hash by tile number (row * columns + column); the same values as hashSubImage
// per tile. One FNV chain is a string of dependent multiplications, so neighbouring tiles are
// hashed side by side, four to a vector where the processor has SSE4.1.
void hashTiles(const ImageView& image, std::vector<std::uint32_t>& out);

namespace detail {
// The two ways hashTiles may go, for tests that must cover both on any machine.
void hashTilesScalar(const ImageView& image, std::vector<std::uint32_t>& out);
bool hashTilesVectorAvailable();
void hashTilesVector(const ImageView& image, std::vector<std::uint32_t>& out);
}  // namespace detail

}  // namespace kestrava
