/*
 * Converts time points to local calendar fields with the platform's thread-safe call, formats them
 * as day/month/year stamps, and writes durations in hours, minutes and seconds.
 */
#include "base/time_format.h"

#include <fmt/format.h>

namespace kestrava {

std::tm localTimeOf(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &tt);
#else
  localtime_r(&tt, &out);
#endif
  return out;
}

std::string formatLocalTime(std::chrono::system_clock::time_point t, bool withSeconds) {
  std::tm tm = localTimeOf(t);
  // std::tm counts months from 0 and years from 1900, hence the +1 and +1900.
  std::string out = fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1,
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  if (withSeconds) out += fmt::format(":{:02d}", tm.tm_sec);
  return out;
}

std::string formatDuration(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{}ms", d.count());
  auto total = duration_cast<seconds>(d).count();
  // Example: 90500 ms gives total 90 and ms 500, so h 0, m 1, s 30, and the fraction "500" trims
  // to "5": "1m30.5s".
  auto ms = d.count() % 1000;
  auto h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  std::string out;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  if (ms != 0) {
    std::string frac = fmt::format("{:03d}", ms);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += fmt::format("{}.{}s", s, frac);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

}  // namespace kestrava
