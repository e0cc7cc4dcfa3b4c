// The process-wide log sink: every line to standard output, and to the log file once one is open.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava {

inline constexpr long long kLogRotateBytes = 2097152;

// Writes "[dd/mm/yyyy hh:mm:ss] message\n" to standard output and, when open, to the log file.
// Control characters in the message are escaped ("\n", "\x1b", "\u0085"), except one final
// line break, which stays (the line then ends in two).
void writeLogLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  writeLogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Opens the first usable candidate (rotating it above kLogRotateBytes) as the sink and writes the
// header line. Returns the path opened, or an empty string when no candidate could be opened.
std::string openLogFile(const std::vector<std::string>& candidates, std::string_view header);

// Tests only: closes and forgets the sink's file.
void detachLogFileForTesting();

std::string maskID(std::string_view id);
std::string maskSecret(std::string_view secret);

}  // namespace kestrava
