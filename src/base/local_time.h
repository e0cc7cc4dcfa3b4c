// Local calendar time, the same call on both systems.
#pragma once

#include <chrono>
#include <ctime>

namespace kestrava {

inline std::tm localTimeOf(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &tt);
#else
  localtime_r(&tt, &out);
#endif
  return out;
}

}  // namespace kestrava
