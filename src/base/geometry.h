// Desktop geometry shared by capture and input.
#pragma once

namespace kestrava {

// A desktop rectangle; the maximum edges are exclusive.
struct Rect {
  int minX = 0, minY = 0, maxX = 0, maxY = 0;

  int width() const { return maxX - minX; }
  int height() const { return maxY - minY; }
  bool empty() const { return minX >= maxX || minY >= maxY; }
  bool operator==(const Rect&) const = default;
};

}  // namespace kestrava
