/*
 * Tests the handoff end to end through a fake protector whose blobs open only for the same user
 * name. The tests cover exact JSON encoding and decoding, the write-then-consume cycle, whitespace
 * trimming, two racing consumers, the age limit, refused inputs, a leftover temporary symbolic
 * link, protector failure, discarding, and the small-file cap. Each fixture test runs in its own
 * folder, named after the test, with a log file in that folder so logged lines can be checked.
 */
#include "config/relaunch_handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/small_file.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for DPAPI: blobs that only the same "user" opens.
class UserProtector : public SecretProtector {
 public:
  // Prefixes blobs with "dpapi:<user>:". A blob sealed for "bia" therefore fails to unprotect for
  // "ana", which mimics another user's DPAPI blob.
  explicit UserProtector(std::string user) : tag_("dpapi:" + std::move(user) + ":") {}
  Result<std::string> Protect(std::string_view plain) override { return tag_ + std::string(plain); }
  Result<std::string> Unprotect(std::string_view blob) override {
    if (!blob.starts_with(tag_)) return Error("Chave inválida para este usuário.");
    return std::string(blob.substr(tag_.size()));
  }

 private:
  std::string tag_;
};

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Per-test folder, handoff path, log path, and a LaunchHandoffFiles whose path lambda returns a
// fixed string.
class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing the folder first clears anything a previous run of the same test left there.
    dir_ = fs::temp_directory_path() /
           ("kestrava-handoff-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / kRelaunchHandoffName;
    logPath_ = dir_ / "test.log";
    // The log is opened inside the test folder. TearDown detaches it before the folder is removed.
    ASSERT_EQ(openLogFile({logPath_.string()}, "teste"), logPath_.string());
    files_ = LaunchHandoffFiles{std::make_shared<UserProtector>("ana"), [p = path_.string()] { return p; }};
  }
  void TearDown() override {
    detachLogFileForTesting();
    fs::remove_all(dir_);
  }
  // Leaves out the log file, so an empty result means nothing of the handoff remains on disk.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != logPath_) out.push_back(e.path().filename().string());
    return out;
  }

  const LaunchHandoff sample_{"localhost:8443", "123 456 789", "ab3k-9xq2"};
  fs::path dir_, path_, logPath_;
  LaunchHandoffFiles files_;
};

// The expected text shows the member order, no spaces, and JSON escapes for a quote, a backslash
// and a newline. The odd values (UTF-8 é, a control byte) must come back unchanged.
TEST(LaunchHandoffEncoding, CompactMembersInOrderAndEscaped) {
  EXPECT_EQ(encodeLaunchHandoff({"localhost:8443", "123 456 789", "ab3k-9xq2"}),
            R"({"server":"localhost:8443","id":"123 456 789","key":"ab3k-9xq2"})");
  EXPECT_EQ(encodeLaunchHandoff({"", "a\"b", "c\\d\n"}), R"({"server":"","id":"a\"b","key":"c\\d\n"})");
  const LaunchHandoff odd{"h\xc3\xa9:1", "\"", "\x01"};
  EXPECT_EQ(decodeLaunchHandoff(encodeLaunchHandoff(odd)), odd);
}

// Member order does not matter and a missing server becomes empty. An empty or missing id or key,
// a non-string member, a non-object, truncated text, empty text and invalid UTF-8 all give
// nothing.
TEST(LaunchHandoffEncoding, DecodeCases) {
  struct Case {
    const char* json;
    std::optional<LaunchHandoff> want;
  };
  const Case cases[] = {
      {R"({"server":"s:1","id":"1","key":"k"})", LaunchHandoff{"s:1", "1", "k"}},
      {R"({"key":"k","id":"1","server":"s"})", LaunchHandoff{"s", "1", "k"}},
      {R"({"server":"","id":"1","key":"k"})", LaunchHandoff{"", "1", "k"}},
      {R"({"id":"1","key":"k"})", LaunchHandoff{"", "1", "k"}},
      {R"({"server":"s","id":"1","key":""})", std::nullopt},
      {R"({"server":"s","id":"","key":"k"})", std::nullopt},
      {R"({"server":"s","key":"k"})", std::nullopt},
      {R"({"server":5,"id":"1","key":"k"})", std::nullopt},
      {R"({"server":"s","id":1,"key":"k"})", std::nullopt},
      {R"(["s","1","k"])", std::nullopt},
      {R"("x")", std::nullopt},
      {R"({"server":"s","id":"1","key":"k")", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  // Streaming the JSON names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(decodeLaunchHandoff(c.json), c.want) << c.json;
}

// The stored text is Base64 of "dpapi:ana:" plus the JSON, so the plain ID and key never appear in
// it and it has no line end.
TEST_F(HandoffTest, WrittenProtectedThenConsumedOnce) {
  ASSERT_TRUE(writeLaunchHandoff(files_, sample_));
  const std::string stored = readAll(path_);
  // Base64 of the protected blob, no line end, no plain credential.
  EXPECT_THAT(stored, Not(HasSubstr("123 456 789")));
  EXPECT_THAT(stored, Not(HasSubstr("ab3k")));
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{kRelaunchHandoffName});

  // The first consume returns the sample and removes the file. The second finds nothing.
  EXPECT_EQ(consumeLaunchHandoff(files_), sample_);
  EXPECT_TRUE(names().empty()) << "nothing of the handoff stays on disk";
  EXPECT_EQ(consumeLaunchHandoff(files_), std::nullopt);
}

TEST_F(HandoffTest, SurroundingWhiteSpaceIsTrimmed) {
  ASSERT_TRUE(writeLaunchHandoff(files_, sample_));
  // Surrounds the stored Base64 with spaces and CRLF, which trimmed removes before decoding.
  writeAll(path_, "  " + readAll(path_) + "\r\n");
  EXPECT_EQ(consumeLaunchHandoff(files_), sample_);
}

// Each of 100 rounds writes a fresh handoff and races two threads on it. The ready counter holds
// both threads until both exist, so the consumes overlap. Exactly one must win, and no claim file
// may remain.
TEST_F(HandoffTest, TwoConcurrentConsumersExactlyOneWins) {
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(writeLaunchHandoff(files_, sample_));
    std::atomic<int> ready{0}, wins{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      starts.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        if (consumeLaunchHandoff(files_) == sample_) wins.fetch_add(1);
      });
    }
    for (auto& t : starts) t.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    ASSERT_TRUE(names().empty()) << "round " << round;
  }
}

TEST_F(HandoffTest, OlderThanTenMinutesIsDiscarded) {
  ASSERT_TRUE(writeLaunchHandoff(files_, sample_));
  // Backdates the modification time, which the claim reports as the write time. At 11 minutes the
  // file is past the 10-minute limit. At 9 minutes, in the second half, it is accepted.
  fs::last_write_time(path_, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  EXPECT_EQ(consumeLaunchHandoff(files_), std::nullopt);
  EXPECT_TRUE(names().empty());
  EXPECT_THAT(readAll(logPath_), HasSubstr("⚠️  Handoff de elevação antigo demais"));

  ASSERT_TRUE(writeLaunchHandoff(files_, sample_));
  fs::last_write_time(path_, fs::file_time_type::clock::now() - std::chrono::minutes(9));
  EXPECT_EQ(consumeLaunchHandoff(files_), sample_);
}

TEST_F(HandoffTest, GarbageAndForeignHandoffsAreRemovedAndRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;  // nullptr: no line of the unprotect failure
  };
  // The foreign blob is sealed for "bia". The noKey and notJson blobs are valid for "ana", so they
  // reach the JSON decoder.
  UserProtector other("bia");
  const std::string foreign = protectSecret(other, encodeLaunchHandoff(sample_)).value();
  UserProtector ana("ana");
  const std::string noKey = protectSecret(ana, R"({"server":"s","id":"1","key":""})").value();
  const std::string notJson = protectSecret(ana, "not json").value();
  const Case cases[] = {
      {"not Base64", "%%%", "⚠️  Handoff de elevação não pôde ser decifrado: segredo local inválido"},
      {"empty", "", "⚠️  Handoff de elevação não pôde ser decifrado: segredo local inválido"},
      {"another user's", foreign, "⚠️  Handoff de elevação não pôde ser decifrado: DPAPI (decifrar) falhou"},
      {"empty key", noKey, nullptr},
      {"not JSON", notJson, nullptr},
      {"above 64 KiB", std::string(kSmallFileCap + 1, 'A'), nullptr},
  };
  // Each case reopens a fresh log, so the log check sees only that case's lines. In every case the
  // file must still be gone, because it is claimed before its contents are checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detachLogFileForTesting();
    fs::remove(logPath_);
    ASSERT_EQ(openLogFile({logPath_.string()}, "teste"), logPath_.string());
    writeAll(path_, c.bytes);
    EXPECT_EQ(consumeLaunchHandoff(files_), std::nullopt);
    EXPECT_TRUE(names().empty());
    if (c.logged != nullptr) {
      EXPECT_THAT(readAll(logPath_), HasSubstr(c.logged));
    } else {
      // Decode failures and the oversized file are refused without any handoff log line. The
      // oversized case fails inside claimSmallFile.
      EXPECT_THAT(readAll(logPath_), Not(HasSubstr("Handoff")));
    }
  }
}

// A leftover temporary name that is a symbolic link to outside.txt must be deleted as a link, so
// the write never goes through it. Afterwards the temporary name is gone and the real handoff
// still decodes.
TEST_F(HandoffTest, WriterNeverWritesIntoALeftoverTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege the test does not have";
#endif
  // A leftover temporary name that leads elsewhere must be replaced, not written through.
  const fs::path outside = dir_ / "outside.txt";
  writeAll(outside, "untouched");
  fs::create_symlink(outside, dir_ / (std::string(kRelaunchHandoffName) + ".tmp"));
  ASSERT_TRUE(writeLaunchHandoff(files_, sample_));
  EXPECT_EQ(readAll(outside), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / (std::string(kRelaunchHandoffName) + ".tmp"))));
  EXPECT_EQ(consumeLaunchHandoff(files_), sample_);
}

// Protect runs before any file is touched, so a failure leaves the folder empty. The message
// carries the protector's reason behind the prefix added by protectSecret.
TEST_F(HandoffTest, ProtectionFailureWritesNothing) {
  class Failing : public SecretProtector {
    Result<std::string> Protect(std::string_view) override { return Error("sem chave"); }
    Result<std::string> Unprotect(std::string_view) override { return Error("sem chave"); }
  };
  files_.protector = std::make_shared<Failing>();
  Status s = writeLaunchHandoff(files_, sample_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "DPAPI (proteger) falhou: sem chave");
  EXPECT_TRUE(names().empty());
}

// Only the handoff file, its .tmp twin and names beginning with the claim prefix are removed. An
// unrelated file in the same folder stays. A second call on a clean folder reports nothing.
TEST_F(HandoffTest, DiscardRemovesTheFileAndWhatInterruptedWritesAndClaimsLeft) {
  ASSERT_TRUE(writeLaunchHandoff(files_, sample_));
  writeAll(dir_ / (std::string(kRelaunchHandoffName) + ".tmp"), "x");
  writeAll(dir_ / (std::string(kRelaunchHandoffName) + ".claim-0123abcd"), "x");
  writeAll(dir_ / "kestrava-agent.json", "{}");
  discardLaunchHandoff(files_);
  EXPECT_EQ(names(), std::vector<std::string>{"kestrava-agent.json"});
  discardLaunchHandoff(files_);  // nothing there: no error to report
}

// With a cap of 65536, a file of exactly 65536 bytes is read in full. At 65537 bytes the read
// fails with "64 KiB" (65536 / 1024). A missing file is not an error; it returns found false.
TEST_F(HandoffTest, SmallFileCap) {
  writeAll(path_, std::string(kSmallFileCap, 'a'));
  Result<SmallFile> atCap = readSmallFile(path_);
  ASSERT_TRUE(atCap);
  EXPECT_EQ(atCap.value().bytes.size(), kSmallFileCap);
  writeAll(path_, std::string(kSmallFileCap + 1, 'a'));
  Result<SmallFile> above = readSmallFile(path_);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().message(), "arquivo maior que 64 KiB");
  Result<SmallFile> missing = readSmallFile(dir_ / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().found);
}

}  // namespace
}  // namespace kestrava
