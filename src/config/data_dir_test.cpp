/*
 * Tests agentDataDir's fallback order and passesWriteProbe by pointing LOCALAPPDATA and APPDATA at
 * folders under a per-test temporary directory. The fixture saves both variables in SetUp and
 * restores them in TearDown, so each test's settings do not reach the next one.
 */
#include "config/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  // On POSIX an empty value unsets the variable instead of setting it to an empty string.
  if (value.empty()) unsetenv(name);
  else setenv(name, value.c_str(), 1);
#endif
}

// Sets LOCALAPPDATA and APPDATA for one test and puts them back.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"LOCALAPPDATA", "APPDATA"}) saved_.emplace_back(n, envVar(n));
    // The folder is named after the test so the two tests never share it, and remove_all first
    // clears anything left by an earlier run.
    dir_ = fs::temp_directory_path() /
           ("kestrava-datadir-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) setEnv(n.c_str(), v);
    fs::remove_all(dir_);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  fs::path dir_;
};

TEST_F(DataDirTest, FallBacksInOrder) {
  // A base under a regular file cannot hold the folder.
  const fs::path blocker = dir_ / "not-a-folder";
  // With this regular file as LOCALAPPDATA, create_directories fails beneath it, so agentDataDir
  // moves past the first candidate.
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    std::string local, roaming;
    std::optional<fs::path> want;  // nothing: the executable's folder
  };
  const Case cases[] = {
      {"LOCALAPPDATA first", utf8FromPath(dir_ / "local"), utf8FromPath(dir_ / "roaming"),
       dir_ / "local" / "TALVEX" / "Kestrava"},
      {"APPDATA when LOCALAPPDATA is empty", "", utf8FromPath(dir_ / "roaming"),
       dir_ / "roaming" / "TALVEX" / "Kestrava"},
      {"unusable base: the executable's folder", utf8FromPath(blocker), "", std::nullopt},
      {"no base: the executable's folder", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("LOCALAPPDATA", c.local);
    setEnv("APPDATA", c.roaming);
    const fs::path got = pathFromUtf8(agentDataDir());
    // The fallback cases expect executableDir, so they rely on the test binary's folder passing
    // the write probe.
    const fs::path want = c.want ? *c.want : pathFromUtf8(executableDir());
    // equivalent compares the actual folders rather than path spellings, so differences such as
    // separators do not matter.
    EXPECT_TRUE(fs::equivalent(got, want)) << got << " vs " << want;
    EXPECT_TRUE(fs::is_directory(got));
    EXPECT_FALSE(fs::exists(got / ".kestrava-write-probe")) << "the probe leaves nothing behind";
  }
}

TEST_F(DataDirTest, WriteProbe) {
  EXPECT_TRUE(passesWriteProbe(utf8FromPath(dir_)));
  EXPECT_FALSE(fs::exists(dir_ / ".kestrava-write-probe"));
  // A missing folder fails because the probe opens a file in it and never creates directories.
  EXPECT_FALSE(passesWriteProbe(utf8FromPath(dir_ / "missing")));
  // An existing probe file is opened, not refused, and goes.
  std::ofstream(dir_ / ".kestrava-write-probe") << "old";
  EXPECT_TRUE(passesWriteProbe(utf8FromPath(dir_)));
  EXPECT_FALSE(fs::exists(dir_ / ".kestrava-write-probe"));
}

}  // namespace
}  // namespace kestrava
