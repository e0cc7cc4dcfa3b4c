/*
 * Tests the path helpers and the service log start-up, using a fake environment and a per-test
 * temporary folder. envOf turns a map into an EnvLookup. readBack decodes one argument the way the
 * platform's argument parser does, so each expected command line is also shown to round-trip to
 * its original path. NoHardening counts folder-hardening calls and fails every one of them, which
 * shows the log still opens when access lists cannot be applied. TempDir detaches the log file
 * before removing its folder.
 */
#include "service/service_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "service/service_log.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// Captures the map by value, so the lookup stays valid after the caller's map is gone. A missing
// name yields an empty string, as an unset variable would.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ServiceDataDir, OverrideTrimmedElseProgramData) {
  // The override loses its surrounding spaces and tab but keeps its inner space. A blank override
  // falls back to ProgramData, and with no variables at all the fixed C: default is used.
  EXPECT_EQ(serviceDataDir(envOf({{"KESTRAVA_SERVICE_DIR", "  D:\\svc dir \t"},
                                  {"ProgramData", "E:\\PD"}})),
            "D:\\svc dir");
  EXPECT_EQ(serviceDataDir(envOf({{"KESTRAVA_SERVICE_DIR", "   "}, {"ProgramData", "E:\\PD"}})),
            "E:\\PD\\TALVEX\\Kestrava\\service");
  EXPECT_EQ(serviceDataDir(envOf({})), "C:\\ProgramData\\TALVEX\\Kestrava\\service");
  EXPECT_EQ(serviceIdentityPath("C:\\x"), "C:\\x\\service-identity.json");
}

// Decodes one argument as CommandLineToArgvW does, to hold the quoting against the reader.
std::string readBack(const std::string& s, size_t* pos) {
  std::string out;
  bool quoted = false;
  size_t i = *pos;
  while (i < s.size()) {
    char c = s[i];
    // A run of n backslashes before a quote yields n/2 backslashes, plus a literal quote when n is
    // odd. A run not followed by a quote is kept whole. For example, three backslashes and a quote
    // give one backslash and a quote.
    if (c == '\\') {
      size_t n = 0;
      while (i < s.size() && s[i] == '\\') ++n, ++i;
      if (i < s.size() && s[i] == '"') {
        out.append(n / 2, '\\');
        if (n % 2 == 1) {
          out += '"';
          ++i;
        }
      } else {
        out.append(n, '\\');
      }
      continue;
    }
    // An unescaped quote only toggles quoted mode and is never copied, so "" decodes to an empty
    // argument.
    if (c == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    // Stops at the first blank outside quotes and leaves pos on it, so the caller can check what
    // follows.
    if ((c == ' ' || c == '\t') && !quoted) break;
    out += c;
    ++i;
  }
  *pos = i;
  return out;
}

TEST(ServiceCommandLine, QuotesByWindowsRules) {
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"C:\\Agent\\kestrava-agent.exe", "C:\\Agent\\kestrava-agent.exe -service"},
      {"C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe",
       "\"C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe\" -service"},
      {"C:\\a \"b\"\\x.exe", "\"C:\\a \\\"b\\\"\\x.exe\" -service"},
      {"C:\\dir with\\trailing\\", "\"C:\\dir with\\trailing\\\\\" -service"},
      {"C:\\q\\\"x", "\"C:\\q\\\\\\\"x\" -service"},
      {"", "\"\" -service"},
  };
  for (const Case& c : cases) {
    const std::string line = serviceCommandLine(c.path);
    EXPECT_EQ(line, c.expected) << c.path;
    // After decoding, pos sits on the space before -service, so the remainder must be exactly "
    // -service". This holds for the empty path too, whose "" decodes to nothing.
    size_t pos = 0;
    EXPECT_EQ(readBack(line, &pos), c.path) << line;
    EXPECT_EQ(line.substr(pos), " -service") << line;
  }
}

TEST(AgentLaunchCommandLine, AlwaysQuotedArgumentsOnlyWhenGiven) {
  EXPECT_EQ(agentLaunchCommandLine("C:\\My Apps\\k.exe", "-winlogon"), "\"C:\\My Apps\\k.exe\" -winlogon");
  EXPECT_EQ(agentLaunchCommandLine("C:\\k.exe", "  "), "\"C:\\k.exe\"");
  EXPECT_EQ(agentLaunchCommandLine("C:\\k.exe", ""), "\"C:\\k.exe\"");
}

TEST(InstalledExecutable, ProgramFilesCopyAndSamePathRule) {
  EXPECT_EQ(installedExecutablePath(envOf({{"ProgramFiles", "C:\\Program Files"}}), "kestrava-agent.exe"),
            "C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe");
  EXPECT_EQ(installedExecutablePath(envOf({}), "k.exe"), "C:\\Program Files\\TALVEX\\Kestrava\\k.exe");
  EXPECT_TRUE(sameWindowsPath("C:\\Program Files\\TALVEX\\Kestrava\\K.EXE",
                              "c:/program files/talvex/kestrava/k.exe"));
  EXPECT_FALSE(sameWindowsPath("C:\\Users\\a\\Downloads\\k.exe",
                               "C:\\Program Files\\TALVEX\\Kestrava\\k.exe"));
}

class NoHardening : public AccessHardener {
 public:
  int folders = 0;
  // Every call is counted before it fails, so the test can see that hardening was attempted
  // exactly once even though the log still opened.
  Status hardenFolder(const std::string&) override {
    ++folders;
    return Error("sem elevação para aplicar ACL");
  }
  Status hardenFile(const std::string&) override { return {}; }
};

struct TempDir {
  // The random seed and the test name keep folders apart between tests and runs. The constructor
  // clears anything left from an earlier run.
  fs::path path = fs::temp_directory_path() / ("kestrava-svc-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::remove_all(path); }
  ~TempDir() {
    // Detaches the log first, so the log file is no longer held open when its folder is removed.
    detachLogFileForTesting();
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServiceLog, RotatesOnlyPastTwoMebibytes) {
  // A log of exactly kLogRotateBytes must be kept and appended to. One byte more must be moved to
  // service.log.old, replacing the earlier copy there.
  for (long long size : {kLogRotateBytes, kLogRotateBytes + 1}) {
    TempDir dir;
    const fs::path svc = dir.path / "svc";
    fs::create_directories(svc);
    {
      std::ofstream f(svc / "service.log", std::ios::binary);
      f << std::string(static_cast<size_t>(size), 'x');
    }
    { std::ofstream old(svc / "service.log.old", std::ios::binary); old << "older"; }
    NoHardening hardener;
    const std::string opened = initServiceLog(utf8FromPath(svc), hardener, "9.9-t");
    detachLogFileForTesting();
    EXPECT_EQ(opened, utf8FromPath(svc / "service.log"));
    EXPECT_EQ(hardener.folders, 1);
    const std::string current = readAll(svc / "service.log");
    const std::string header = "==== Kestrava Agent 9.9-t — modo serviço/Winlogon ====\n";
    if (size == kLogRotateBytes) {
      EXPECT_EQ(readAll(svc / "service.log.old"), "older");
      // Not rotated: the old contents stay, followed by 22 more bytes and the header, the same
      // additions that follow a rotation.
      EXPECT_EQ(current.size(), static_cast<size_t>(size) + 22 + header.size()) << "appended";
    } else {
      // The .old file now has the full previous size, so it was replaced rather than appended to.
      EXPECT_EQ(fs::file_size(svc / "service.log.old"), static_cast<uintmax_t>(size));
      EXPECT_EQ(current.size(), 22 + header.size());
    }
    EXPECT_TRUE(current.ends_with(header));
  }
}

TEST(ServiceLog, CreatesMissingFolder) {
  TempDir dir;
  // Two missing levels, one of them with a space, so log start-up must create the whole chain of
  // folders.
  const fs::path svc = dir.path / "a b" / "service";
  NoHardening hardener;
  EXPECT_EQ(initServiceLog(utf8FromPath(svc), hardener, "1"), utf8FromPath(svc / "service.log"));
  detachLogFileForTesting();
  EXPECT_TRUE(fs::exists(svc / "service.log"));
}

}  // namespace
}  // namespace kestrava
