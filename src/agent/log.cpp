#include "agent/log.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/control_chars.h"
#include "base/files.h"
#include "base/local_time.h"
#include "base/utf.h"
#include "config/data_dir.h"

namespace kestrava {

namespace {

// The sink's file is set once at start-up and only written under the lock afterwards.
std::mutex g_logMutex;
std::FILE* g_logFile = nullptr;

std::filesystem::path pathOf(const std::string& utf8) { return pathFromUtf8(utf8); }

std::FILE* openAppend(const std::string& path) {
#ifdef _WIN32
  return _wfopen(Widen(path).c_str(), L"ab");
#else
  return std::fopen(path.c_str(), "ab");
#endif
}

}  // namespace

std::string formatLogTimestamp(std::chrono::system_clock::time_point t) {
  std::tm tm = localTimeOf(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatDuration(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{}ms", d.count());
  auto total = duration_cast<seconds>(d).count();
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
    auto path = pathOf(candidate);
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

void initAgentLog() {
  std::vector<std::string> candidates;
  auto join = [](const std::string& dir) {
    return (pathOf(dir) / kAgentLogName).u8string();
  };
  auto add = [&](const std::string& dir) {
    if (dir.empty()) return;
    auto p = join(dir);
    candidates.emplace_back(p.begin(), p.end());
  };
  add(agentDataDir());
  add(executableDir());
  add(envVar("TEMP"));
  openLogFile(candidates, fmt::format("==== Kestrava Agent {} iniciado (log protegido no perfil do "
                                      "usuário) ====",
                                      kAgentVersion));
}

std::string maskID(std::string_view id) {
  std::string t = TrimSpace(id);
  if (t.size() > 6) return t.substr(0, 3) + "***" + t.substr(t.size() - 3);
  return "****";
}

std::string maskSecret(std::string_view) { return "****"; }

}  // namespace kestrava
