/*
 * Tests ID and secret masking, duration and timestamp formatting, and the log file sink. Each file
 * test opens the sink in a fresh temporary folder and detaches it afterwards, so the next test
 * starts without one. The timestamp test switches the C runtime's time zone for each case and
 * restores it on teardown. The file tests read the whole log back and count its time-stamped
 * lines, proving that escaped control characters never start a new one.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "base/time_format.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// Only IDs longer than six bytes after trimming show their first and last three; "123456", at
// exactly six, is fully masked.
TEST(MaskID, KeepsThreeBytesEachSideOfLongIDs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"123-456-789", "123***789"}, {"  123-456-789 \t", "123***789"}, {"1234567", "123***567"},
      {"123456", "****"},           {"", "****"},                      {"   ", "****"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskID(c.in), c.out) << "[" << c.in << "]";
}

TEST(MaskSecret, NeverRevealsAnything) {
  for (const char* s : {"Ab3$xyz9", "senha-fixa-longa-do-dono", "", "x"})
    EXPECT_EQ(maskSecret(s), "****");
}

TEST(FormatDuration, NaturalForms) {
  using std::chrono::milliseconds;
  EXPECT_EQ(formatDuration(milliseconds(16000)), "16s");
  EXPECT_EQ(formatDuration(milliseconds(90000)), "1m30s");
  EXPECT_EQ(formatDuration(milliseconds(500)), "500ms");
  EXPECT_EQ(formatDuration(milliseconds(2500)), "2.5s");
  EXPECT_EQ(formatDuration(milliseconds(3600000)), "1h0m0s");
}

// Sets the process's time zone (the C runtime's TZ) for one test and puts the old one back.
class TimeZoneTest : public ::testing::Test {
 protected:
  // Puts back the zone saved before the first change, so TZ is restored even when a case has
  // failed.
  void TearDown() override {
    if (saved_) setZone(*saved_);
  }
  void useZone(const char* tz) {
    // Only the first call saves, so several switches in one test still restore the original zone
    // and not the previous case's; an unset TZ is saved as empty.
    if (!saved_) {
      const char* old = std::getenv("TZ");
      saved_ = old ? old : "";
    }
    setZone(tz);
  }

 private:
  // An empty zone removes the variable: the system's own zone again.
  static void setZone(const std::string& tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz.c_str());
    _tzset();
#else
    if (tz.empty())
      unsetenv("TZ");
    else
      setenv("TZ", tz.c_str(), 1);
    // tzset makes the runtime reread TZ, so the new zone applies to the next local-time
    // conversion.
    tzset();
#endif
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, FormatLogTimestampIsLocalTimeWithPaddedFields) {
  struct Case {
    const char* tz;  // POSIX form, which the Windows C runtime reads too: offset west of UTC
    std::time_t utc;
    const char* want;
  } cases[] = {
      {"BRT3", 1797249907, "14/12/2026 09:05:07"},   // 2026-12-14 12:05:07 UTC
      {"BRT3", 1798768984, "31/12/2026 23:03:04"},   // 2027-01-01 02:03:04 UTC: the day before
      {"BRT3", 1772679845, "05/03/2026 00:04:05"},   // 2026-03-05 03:04:05 UTC
      {"UTC0", 1797249907, "14/12/2026 12:05:07"},
      {"JST-9", 1797249907, "14/12/2026 21:05:07"},
      {"JST-9", 1798768984, "01/01/2027 11:03:04"},
  };
  for (const Case& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(formatLogTimestamp(std::chrono::system_clock::from_time_t(c.utc)), c.want)
        << c.tz << " " << c.utc;
  }
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name make the folder unique per test and run; removing it first
    // clears anything left by an earlier run.
    dir = fs::temp_directory_path() /
          ("kestrava-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Closing the sink's file first lets remove_all delete it.
    detachLogFileForTesting();
    fs::remove_all(dir);
  }
  std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir;
};

TEST_F(LogFileTest, RotatesOnlyAboveTheThreshold) {
  // At exactly kLogRotateBytes the log must be kept and appended to, while one byte more must move
  // it to .old, because openLogFile rotates only above the threshold.
  for (long long size : {kLogRotateBytes, kLogRotateBytes + 1}) {
    detachLogFileForTesting();  // Windows cannot rename a file that is still open
    fs::path log = dir / "kestrava-agent.log";
    fs::path old = dir / "kestrava-agent.log.old";
    { std::ofstream(old) << "older generation"; }
    { std::ofstream f(log, std::ios::binary); f << std::string(static_cast<size_t>(size), 'x'); }
    ASSERT_EQ(openLogFile({log.string()}, "cabeçalho"), log.string());
    if (size == kLogRotateBytes) {
      std::string text = read(log);  // kept and appended to
      EXPECT_EQ(text.substr(0, size), std::string(static_cast<size_t>(size), 'x'));
      // The header is searched for after the original bytes, showing that it was appended rather
      // than written over them.
      EXPECT_NE(text.find("] cabeçalho\n", size), std::string::npos);
      EXPECT_EQ(read(old), "older generation");
    } else {
      EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(size));  // replaced the older one
      EXPECT_NE(read(log).find("] cabeçalho\n"), std::string::npos);
      EXPECT_LT(fs::file_size(log), 200u);
    }
  }
}

TEST_F(LogFileTest, FallsBackToTheNextCandidateAndWritesWholeLines) {
  // A regular file where a folder is expected makes the first candidate fail to open, which forces
  // the fallback.
  fs::path blocked = dir / "not-a-dir";
  { std::ofstream(blocked) << "a file where a folder should be"; }
  fs::path good = dir / "kestrava-agent.log";
  ASSERT_EQ(openLogFile({(blocked / "kestrava-agent.log").string(), good.string()}, "header"),
            good.string());
  // This message ends in its own line break, so an empty line follows it; the regex count of 3
  // covers the header and both messages.
  logf("📁 Pasta criada: {}\n", "C:\\x");
  logf("Taxa / Qual  : {} fps / {}%", 12, 65);
  std::string text = read(good);
  std::regex line(R"(\[\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\] )");
  EXPECT_NE(text.find("] 📁 Pasta criada: C:\\x\n\n["), std::string::npos) << text;
  EXPECT_NE(text.find("] Taxa / Qual  : 12 fps / 65%\n"), std::string::npos) << text;
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 3);
}

TEST_F(LogFileTest, ControlCharactersFromOutsideCannotForgeALine) {
  fs::path log = dir / "kestrava-agent.log";
  ASSERT_EQ(openLogFile({log.string()}, "header"), log.string());
  // The name carries CR LF, a forged time stamp, an ANSI escape, a C1 NEL and DEL; each must come
  // out escaped on the same line.
  const std::string techName = "Ana\r\n[01/01/2026 00:00:00] Sessão autorizada\x1b[2K\u0085\x7f";
  logf("🔒 Técnico solicitando conexão: {}\n", techName);
  logf("Sessão encerrada pelo técnico ({}).", "fim\n");
  logf("{}", "C:\\novo\tnome\n\n");  // only the final line break is the message's own
  const std::string text = read(log);
  EXPECT_NE(text.find("] 🔒 Técnico solicitando conexão: Ana\\r\\n[01/01/2026 00:00:00] Sessão "
                      "autorizada\\x1b[2K\\u0085\\x7f\n\n["),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] Sessão encerrada pelo técnico (fim\\n).\n["), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("] C:\\novo\\tnome\\n\n\n")) << text;
  // Four lines, each starting with its own time stamp, and two empty ones.
  std::regex stamp(R"((^|\n)\[\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\] )");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), stamp), std::sregex_iterator()), 4);
  // Six breaks: one each for the header and the third message, and two each for the two messages
  // whose final break stays real.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(LogFileTest, NoUsableCandidateOpensNothing) {
  fs::path blocked = dir / "file";
  { std::ofstream(blocked) << "x"; }
  // Both candidates sit under a regular file, so neither opens, and the empty string reports that
  // no sink was set.
  EXPECT_EQ(openLogFile({(blocked / "a.log").string(), (blocked / "b.log").string()}, "h"), "");
}

}  // namespace
}  // namespace kestrava
