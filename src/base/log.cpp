#include "base/log.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/control_chars.h"
#include "base/files.h"
#include "base/time_format.h"
#include "base/utf.h"

namespace kestrava {

namespace {

// The sink's file is set once at start-up and only written under the lock afterwards.
std::mutex g_logMutex;
std::FILE* g_logFile = nullptr;

std::FILE* openAppend(const std::string& path) {
#ifdef _WIN32
  return _wfopen(Widen(path).c_str(), L"ab");
#else
  return std::fopen(path.c_str(), "ab");
#endif
}

}  // namespace

void writeLogLine(std::string_view message) {
  // Values from outside (a technician's name, a reason, a file name) reach the message as
  // received: a line break among them would forge a line, so every control character is
  // escaped. The message's own final line break, which some formats end with, stays real and
  // is followed by the sink's, as every line is.
  const bool ownBreak = message.ends_with('\n');
  if (ownBreak) message.remove_suffix(1);
  std::string line =
      fmt::format("[{}] {}{}\n", formatLogTimestamp(std::chrono::system_clock::now()),
                  EscapeControlChars(message), ownBreak ? "\n" : "");
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::lock_guard lock(g_logMutex);
  if (g_logFile != nullptr) {
    std::fwrite(line.data(), 1, line.size(), g_logFile);
    std::fflush(g_logFile);  // hand the line to the OS at once; no fsync
  }
}

std::string openLogFile(const std::vector<std::string>& candidates, std::string_view header) {
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    auto path = pathFromUtf8(candidate);
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > static_cast<std::uintmax_t>(kLogRotateBytes)) {
      auto old = path;
      old += ".old";
      renameReplacing(path, old);  // a failed rotation only means appending
    }
    std::FILE* f = openAppend(candidate);
    if (f == nullptr) continue;
    {
      std::lock_guard lock(g_logMutex);
      if (g_logFile != nullptr) std::fclose(g_logFile);
      g_logFile = f;
    }
    writeLogLine(header);
    return candidate;
  }
  return {};
}

void detachLogFileForTesting() {
  std::lock_guard lock(g_logMutex);
  if (g_logFile != nullptr) std::fclose(g_logFile);
  g_logFile = nullptr;
}

std::string maskID(std::string_view id) {
  std::string t = TrimSpace(id);
  if (t.size() > 6) return t.substr(0, 3) + "***" + t.substr(t.size() - 3);
  return "****";
}

std::string maskSecret(std::string_view) { return "****"; }

}  // namespace kestrava
