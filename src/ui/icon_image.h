// The product's mark as window icon images, drawn in code: the layout of one image inside an
// icon resource (40-byte bitmap header with double height, 256-entry palette, 8-bit pixels
// bottom row first, 1-bit transparency mask with rows padded to 32 bits).
#pragma once

#include <cstdint>
#include <vector>

namespace kestrava {

// The icon image of the given size in pixels (16 or 32; any size that is a multiple of 4
// works). 32 gives 2216 bytes, 16 gives 1384.
std::vector<std::uint8_t> markIconImage(int size);

}  // namespace kestrava
