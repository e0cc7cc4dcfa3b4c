// Local calendar time and the two ways the agent writes times: the log's stamp and a natural
// duration.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace kestrava {

std::tm localTimeOf(std::chrono::system_clock::time_point t);

// "dd/mm/yyyy hh:mm:ss" in local time; without the seconds when `withSeconds` is false.
std::string formatLocalTime(std::chrono::system_clock::time_point t, bool withSeconds = true);

// The log's time stamp: formatLocalTime with seconds.
inline std::string formatLogTimestamp(std::chrono::system_clock::time_point t) {
  return formatLocalTime(t, true);
}

// A duration in its natural form, as the log writes it: "16s", "1m30s", "500ms".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace kestrava
