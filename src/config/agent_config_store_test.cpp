/*
 * Tests the per-user configuration store against real files in a temporary folder per test. A log
 * file opened for each test lets the tests read the warnings. A fake protector stands in for the
 * user's secret protection. Tables check how one file loads, including protected and plain IDs and
 * key failures. Other tests check the exact saved layout, round trips, saves that fail or race
 * through the temporary file, the one-time take-over of the legacy machine-wide file, the 64 KiB
 * cap, and the secret and Base64 text helpers.
 */
#include "config/agent_config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Stands in for DPAPI: a reversible transform bound to a user name, so that a blob made for
// another user fails to unprotect, as it does on Windows.
class FakeProtector : public SecretProtector {
 public:
  // A blob is "dpapi:<user>:" followed by the plain bytes XORed with 0x5A. XOR twice restores
  // them, and a blob carrying another user's tag fails.
  explicit FakeProtector(std::string user) : user_(std::move(user)) {}
  // When set, each Protect fails, so saves stop before any file is created.
  bool failProtect = false;

  Result<std::string> Protect(std::string_view plain) override {
    if (failProtect) return Error("O sistema não pode proteger agora.");
    return tag() + flip(plain);
  }
  Result<std::string> Unprotect(std::string_view blob) override {
    if (blob.substr(0, tag().size()) != tag()) return Error("Chave inválida para este usuário.");
    return flip(blob.substr(tag().size()));
  }

 private:
  std::string tag() const { return "dpapi:" + user_ + ":"; }
  static std::string flip(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c ^ 0x5A);
    return out;
  }
  std::string user_;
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

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests never share files; the folder is cleared first in
    // case an earlier run left something.
    dir_ = fs::temp_directory_path() /
           ("kestrava-cfg-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "user");
    fs::create_directories(dir_ / "ProgramData" / "TALVEX" / "Kestrava");
    userPath_ = dir_ / "user" / "kestrava-agent.json";
    legacyPath_ = dir_ / "ProgramData" / "TALVEX" / "Kestrava" / "kestrava-agent.json";
    logPath_ = dir_ / "test.log";
    // Each test logs to its own file, so log() sees only that test's lines.
    ASSERT_EQ(openLogFile({logPath_.string()}, "teste"), logPath_.string());
    // The paths are captured by value, so the lambdas stay valid after SetUp returns.
    files_ = AgentConfigFiles{protector_, [p = userPath_.string()] { return p; },
                              [p = legacyPath_.string()] { return p; }};
  }
  void TearDown() override {
    // The log is detached before its folder is removed.
    detachLogFileForTesting();
    fs::remove_all(dir_);
  }

  // Protection is deterministic, so this gives the same text that saveAgentConfig writes for user
  // "ana". Passing "bia" makes a blob that protector_ cannot open.
  std::string enc(const std::string& plain, const std::string& user = "ana") {
    FakeProtector p(user);
    return protectSecret(p, plain).value();
  }
  std::string log() { return readAll(logPath_); }

  std::shared_ptr<FakeProtector> protector_ = std::make_shared<FakeProtector>("ana");
  fs::path dir_, userPath_, legacyPath_, logPath_;
  AgentConfigFiles files_;
};

// config is written as {ID, UnattendedEnabled, UnattendedKey}; found defaults to true so most
// cases omit it.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no file
  std::string error;                // expected error prefix; empty: success
  agentConfig config;
  bool found = true;
  bool legacyPlainID = false;
  std::string logLine;              // expected in the log; empty: none of the warnings
};

TEST_F(ConfigFileTest, LoadConfigFileCases) {
  const std::string kKeyWarning =
      "⚠️  Senha do acesso não assistido não pôde ser decifrada para este usuário; modo desligado.";
  const std::string id = enc("123-456-789");
  const std::string key = enc("ABCD-EFGH");
  // An ID that cannot be opened fails the whole load, while a key that cannot be opened only
  // switches unattended access off with a warning. An empty file fails as bad JSON, and a member
  // of the wrong type fails rather than being skipped.
  const std::vector<LoadCase> cases = {
      {"missing file", std::nullopt, "", {}, false, false, ""},
      {"protected id", R"({"idEnc":")" + id + R"(","unattendedEnabled":false})", "",
       {"123-456-789", false, ""}},
      {"plain legacy id", R"({"id":"111-222-333","unattendedEnabled":false})", "",
       {"111-222-333", false, ""}, true, true},
      {"both ids: the protected one wins",
       R"({"id":"111-222-333","idEnc":")" + id + R"("})", "", {"123-456-789", false, ""}},
      {"unattended on with its key",
       R"({"idEnc":")" + id + R"(","unattendedEnabled":true,"unattendedKeyEnc":")" + key + R"("})",
       "", {"123-456-789", true, "ABCD-EFGH"}},
      {"unattended on with an empty key stays on",
       R"({"idEnc":")" + id + R"(","unattendedEnabled":true})", "", {"123-456-789", true, ""}},
      {"unattended off ignores a stored key",
       R"({"idEnc":")" + id + R"(","unattendedEnabled":false,"unattendedKeyEnc":")" + key + R"("})",
       "", {"123-456-789", false, ""}},
      {"key of another user turns unattended off, the ID stays",
       R"({"idEnc":")" + id + R"(","unattendedEnabled":true,"unattendedKeyEnc":")" +
           enc("ABCD-EFGH", "bia") + R"("})",
       "", {"123-456-789", false, ""}, true, false, kKeyWarning},
      {"key that is not Base64 turns unattended off",
       R"({"idEnc":")" + id + R"(","unattendedEnabled":true,"unattendedKeyEnc":"@@@"})", "",
       {"123-456-789", false, ""}, true, false, kKeyWarning},
      {"unknown members are ignored",
       R"({"idEnc":")" + id + R"(","versao":3,"unattendedEnabled":false})", "",
       {"123-456-789", false, ""}},
      {"bad JSON", R"({"idEnc": )", "configuração do agente ilegível: "},
      {"empty file", "", "configuração do agente ilegível: "},
      {"not an object", R"(["123-456-789"])", "configuração do agente ilegível: "},
      {"member of the wrong type", R"({"unattendedEnabled":"sim"})",
       "configuração do agente ilegível: "},
      {"id of another user", R"({"idEnc":")" + enc("123-456-789", "bia") + R"("})",
       "ID cifrado não pertence a este usuário: DPAPI (decifrar) falhou: Chave inválida"},
      {"id that is not Base64", R"({"idEnc":"não é base64"})",
       "ID cifrado não pertence a este usuário: segredo local inválido"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, so a case without a file sees none left by the previous one.
    fs::remove(userPath_);
    if (c.file) writeAll(userPath_, *c.file);
    std::string logBefore = log();
    Result<LoadedConfigFile> got = loadConfigFile(*protector_, userPath_.string());
    // Only the lines this load wrote are compared, not what earlier cases logged.
    std::string logged = log().substr(logBefore.size());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().config, c.config);
    EXPECT_EQ(got.value().found, c.found);
    EXPECT_EQ(got.value().legacyPlainID, c.legacyPlainID);
    if (c.logLine.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // Each logged message follows a "] " and ends its line.
      EXPECT_THAT(logged, HasSubstr("] " + c.logLine + "\n"));
    }
  }
}

TEST_F(ConfigFileTest, SaveWritesTheFixedLayout) {
  // Two-space indentation, idEnc before unattendedEnabled, and no final newline.
  ASSERT_TRUE(saveAgentConfig(files_, {"123-456-789", false, ""}));
  EXPECT_EQ(readAll(userPath_), "{\n  \"idEnc\": \"" + enc("123-456-789") +
                                    "\",\n  \"unattendedEnabled\": false\n}");

  ASSERT_TRUE(saveAgentConfig(files_, {"123-456-789", true, "ABCD-EFGH"}));
  EXPECT_EQ(readAll(userPath_), "{\n  \"idEnc\": \"" + enc("123-456-789") +
                                    "\",\n  \"unattendedEnabled\": true,\n  \"unattendedKeyEnc\": \"" +
                                    enc("ABCD-EFGH") + "\"\n}");

  // A key kept in memory while unattended access is off is not written.
  ASSERT_TRUE(saveAgentConfig(files_, {"123-456-789", false, "ABCD-EFGH"}));
  EXPECT_EQ(readAll(userPath_), "{\n  \"idEnc\": \"" + enc("123-456-789") +
                                    "\",\n  \"unattendedEnabled\": false\n}");
  // The rename leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(userPath_.string() + ".tmp"));
}

TEST_F(ConfigFileTest, SavedConfigurationsReadBack) {
  const std::vector<agentConfig> configs = {
      {"123-456-789", false, ""}, {"123-456-789", true, "ABCD-EFGH"}, {"", true, "çã-ñ"}};
  for (const agentConfig& c : configs) {
    SCOPED_TRACE(c.ID + "/" + c.UnattendedKey);
    ASSERT_TRUE(saveAgentConfig(files_, c));
    Result<LoadedConfigFile> got = loadConfigFile(*protector_, userPath_.string());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().config, c);
    EXPECT_FALSE(got.value().legacyPlainID);
  }
}

TEST_F(ConfigFileTest, SaveReplacesTheFileThroughTheTemporaryOne) {
  writeAll(userPath_, "antigo");
  // A temporary file left by an interrupted save does not block the next one; it is replaced and
  // renamed away.
  writeAll(userPath_.string() + ".tmp", "sobra de uma gravação interrompida");
  ASSERT_TRUE(saveAgentConfig(files_, {"123-456-789", false, ""}));
  EXPECT_THAT(readAll(userPath_), StartsWith("{\n  \"idEnc\""));
  EXPECT_FALSE(fs::exists(userPath_.string() + ".tmp"));
}

TEST_F(ConfigFileTest, FailedSavesLeaveTheFileAsItWas) {
  writeAll(userPath_, "antigo");
  // Protection fails before the temporary file is created, so the old file stays and nothing is
  // left beside it.
  protector_->failProtect = true;
  Status s = saveAgentConfig(files_, {"123-456-789", false, ""});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "DPAPI (proteger) falhou: O sistema não pode proteger agora.");
  EXPECT_EQ(readAll(userPath_), "antigo");
  EXPECT_FALSE(fs::exists(userPath_.string() + ".tmp"));

  // The rename cannot put a file over a folder that holds something.
  protector_->failProtect = false;
  fs::remove(userPath_);
  // A folder that holds something cannot be renamed over, so the save fails at its last step.
  fs::create_directories(userPath_ / "dentro");
  s = saveAgentConfig(files_, {"123-456-789", false, ""});
  ASSERT_FALSE(s.ok());
  // The system's own reason follows the two paths.
  const std::string renamePrefix = "rename " + userPath_.string() + ".tmp " + userPath_.string() + ": ";
  // The message is "rename <temporary> <target>: " followed by the system's reason, which must
  // have some length and must not use the protection failure's wording.
  EXPECT_THAT(s.error().message(), StartsWith(renamePrefix));
  EXPECT_GT(s.error().message().size(), renamePrefix.size() + 3) << s.error().message();
  EXPECT_THAT(s.error().message(), Not(HasSubstr("falhou")));
  EXPECT_TRUE(fs::is_directory(userPath_ / "dentro"));
  // The temporary file dropped without a rename is deleted.
  EXPECT_FALSE(fs::exists(userPath_.string() + ".tmp"));
}

TEST_F(ConfigFileTest, ATemporaryFileHeldByAnotherWriterFailsTheSaveAndTouchesNothing) {
  writeAll(userPath_, "antigo");
  const fs::path tmp = userPath_.string() + ".tmp";
  {
    // Another agent in the middle of its own save.
    Result<ExclusiveFile> held = ExclusiveFile::open(tmp);
    ASSERT_TRUE(held.ok()) << held.error().message();
    ASSERT_TRUE(held.value().write("gravação alheia em curso"));
    // The save meets the held temporary file, reports it as in use, and must neither truncate it
    // nor touch the target.
    Status s = saveAgentConfig(files_, {"123-456-789", false, ""});
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), StartsWith(tmp.string() + " em uso por outro processo: "));
    EXPECT_EQ(readAll(userPath_), "antigo");
    // Neither truncated nor deleted (and not even readable by others on Windows).
    EXPECT_TRUE(fs::exists(tmp));
    Result<std::uint64_t> size = held.value().size();
    ASSERT_TRUE(size.ok());
    // The held file still has exactly the other writer's bytes.
    EXPECT_EQ(size.value(), std::string("gravação alheia em curso").size());
  }
  // Let go (without a rename, so deleted): the next save goes through.
  EXPECT_FALSE(fs::exists(tmp));
  ASSERT_TRUE(saveAgentConfig(files_, {"123-456-789", false, ""}));
  EXPECT_THAT(readAll(userPath_), StartsWith("{\n  \"idEnc\""));
}

TEST_F(ConfigFileTest, ConcurrentSavesNeverLeaveAMixedFile) {
  // Two layouts of different lengths: bytes of one written into the other would show.
  const agentConfig a{"123-456-789", true, "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"};
  const agentConfig b{"987-654-321", false, ""};
  constexpr int kRounds = 60;
  int saved = 0, busy = 0;
  std::vector<std::string> otherErrors;
  // In each of 60 rounds two threads save different layouts at once. Each save either succeeds or
  // reports the temporary file in use. Afterwards the file loads as one whole layout and no
  // temporary file remains.
  for (int round = 0; round < kRounds; ++round) {
    Status results[2];
    std::thread ta([&] { results[0] = saveAgentConfig(files_, a); });
    std::thread tb([&] { results[1] = saveAgentConfig(files_, b); });
    ta.join();
    tb.join();
    for (const Status& r : results) {
      if (r.ok())
        ++saved;
      else if (r.error().message().find(" em uso por outro processo: ") != std::string::npos)
        ++busy;  // waited its second in vain: allowed, and the file is still whole
      else
        otherErrors.push_back(r.error().message());
    }
    Result<LoadedConfigFile> got = loadConfigFile(*protector_, userPath_.string());
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().message() << "\n" << readAll(userPath_);
    ASSERT_TRUE(got.value().config == a || got.value().config == b) << "round " << round;
    ASSERT_FALSE(fs::exists(userPath_.string() + ".tmp")) << "round " << round;
  }
  EXPECT_THAT(otherErrors, ::testing::IsEmpty());
  // Every save is counted as saved or busy, and at least one went through.
  EXPECT_EQ(saved + busy, 2 * kRounds);
  EXPECT_GT(saved, 0);
}

TEST_F(ConfigFileTest, AReaderHoldingTheFileDelaysTheSaveWithoutFailingIt) {
  writeAll(userPath_, "antigo");
  std::promise<void> opened;
  std::thread reader([&] {
    // Opened the way the C runtime opens files: no sharing for deletion, so on Windows the file
    // cannot be replaced until it is closed.
    std::ifstream in(userPath_, std::ios::binary);
    opened.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  // The promise makes sure the reader has the file open before the save starts; the save must
  // succeed once the reader lets go 300 ms later.
  opened.get_future().wait();
  const Status s = saveAgentConfig(files_, {"123-456-789", false, ""});
  reader.join();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_THAT(readAll(userPath_), StartsWith("{\n  \"idEnc\""));
  EXPECT_FALSE(fs::exists(userPath_.string() + ".tmp"));
}

TEST_F(ConfigFileTest, PlainIDIsRewrittenProtected) {
  writeAll(userPath_, R"({"id":"111-222-333","unattendedEnabled":true,"unattendedKeyEnc":")" +
                          enc("ABCD-EFGH") + R"("})");
  // Loading a plain "id" saves the configuration again with idEnc in its place; the key stays
  // protected.
  EXPECT_EQ(loadAgentConfig(files_), (agentConfig{"111-222-333", true, "ABCD-EFGH"}));
  auto doc = nlohmann::json::parse(readAll(userPath_));
  EXPECT_FALSE(doc.contains("id"));
  EXPECT_EQ(doc.value("idEnc", ""), enc("111-222-333"));
  Result<LoadedConfigFile> again = loadConfigFile(*protector_, userPath_.string());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().legacyPlainID);
  EXPECT_EQ(again.value().config, (agentConfig{"111-222-333", true, "ABCD-EFGH"}));
}

TEST_F(ConfigFileTest, PlainIDThatCannotBeProtectedIsUsedAnyway) {
  const std::string plain = R"({"id":"111-222-333","unattendedEnabled":false})";
  writeAll(userPath_, plain);
  protector_->failProtect = true;
  // The ID is still used. The warning carries the protector's reason, and the file stays byte for
  // byte as it was.
  EXPECT_EQ(loadAgentConfig(files_).ID, "111-222-333");
  EXPECT_THAT(log(), HasSubstr("] ⚠️  Não foi possível cifrar o ID existente: DPAPI (proteger) "
                               "falhou: O sistema não pode proteger agora.\n"));
  EXPECT_EQ(readAll(userPath_), plain);
}

TEST_F(ConfigFileTest, UnreadableUserFileGivesAnEmptyConfigurationAndSkipsTheLegacyFile) {
  writeAll(userPath_, R"({"idEnc":")" + enc("123-456-789", "bia") + R"("})");
  writeAll(legacyPath_, R"({"id":"111-222-333"})");
  // An unreadable user file ends the load with an empty configuration, before the legacy file is
  // looked at, so the legacy file is neither read nor removed.
  EXPECT_EQ(loadAgentConfig(files_), agentConfig{});
  EXPECT_THAT(log(), HasSubstr("] ⚠️  Configuração deste usuário ignorada: ID cifrado não "
                               "pertence a este usuário: DPAPI (decifrar) falhou:"));
  EXPECT_TRUE(fs::exists(legacyPath_));
}

TEST_F(ConfigFileTest, LegacyFileIsTakenOverOnceAndRemovedWithItsFolder) {
  writeAll(legacyPath_, R"({"id":"111-222-333","unattendedEnabled":true,"unattendedKeyEnc":")" +
                            enc("ABCD-EFGH") + R"("})");
  // Adopted only after the user file is saved and the legacy file is removed; its now empty folder
  // is removed too.
  EXPECT_EQ(loadAgentConfig(files_), (agentConfig{"111-222-333", true, "ABCD-EFGH"}));
  EXPECT_FALSE(fs::exists(legacyPath_));
  EXPECT_FALSE(fs::exists(legacyPath_.parent_path()));
  EXPECT_THAT(log(), HasSubstr("] 🔐 Identidade do agente migrada para o perfil do usuário (ID e "
                               "senha cifrados).\n"));
  Result<LoadedConfigFile> mine = loadConfigFile(*protector_, userPath_.string());
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine.value().config, (agentConfig{"111-222-333", true, "ABCD-EFGH"}));
  EXPECT_FALSE(mine.value().legacyPlainID);
}

TEST_F(ConfigFileTest, LegacyFolderWithOtherFilesStays) {
  writeAll(legacyPath_, R"({"id":"111-222-333"})");
  writeAll(legacyPath_.parent_path() / "outro.txt", "x");
  // Removing the folder fails while it still holds another file, and the take-over goes ahead
  // anyway.
  EXPECT_EQ(loadAgentConfig(files_).ID, "111-222-333");
  EXPECT_FALSE(fs::exists(legacyPath_));
  EXPECT_TRUE(fs::exists(legacyPath_.parent_path() / "outro.txt"));
}

TEST_F(ConfigFileTest, LegacyFileIsLeftAloneWhenTheUserHasAnID) {
  ASSERT_TRUE(saveAgentConfig(files_, {"123-456-789", false, ""}));
  writeAll(legacyPath_, R"({"id":"111-222-333"})");
  // A user ID means the legacy file is never read.
  EXPECT_EQ(loadAgentConfig(files_).ID, "123-456-789");
  EXPECT_TRUE(fs::exists(legacyPath_));
}

TEST_F(ConfigFileTest, LegacyFileIsKeptWhenItsTakeOverCannotBeSaved) {
  writeAll(legacyPath_, R"({"id":"111-222-333"})");
  protector_->failProtect = true;
  // The take-over save fails, so the legacy file is not removed and no user file is created.
  EXPECT_EQ(loadAgentConfig(files_), agentConfig{});
  EXPECT_TRUE(fs::exists(legacyPath_));
  EXPECT_FALSE(fs::exists(userPath_));
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("migrada")));
}

TEST_F(ConfigFileTest, LegacyFileIsNotAdoptedWhenItCannotBeRemoved) {
  // Left in the shared folder, it would give every user of the machine the same ID.
  writeAll(legacyPath_, R"({"id":"111-222-333"})");
  // Removal always reports failure, so the saved user file is removed again and nothing is
  // adopted.
  files_.removeFile = [](const std::string&) { return false; };
  EXPECT_EQ(loadAgentConfig(files_), agentConfig{});
  EXPECT_FALSE(fs::exists(userPath_));
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("migrada")));
  EXPECT_THAT(log(), HasSubstr("⚠️  Configuração antiga não adotada"));

  // A user file without an ID is kept as it was.
  ASSERT_TRUE(saveAgentConfig(files_, {"", true, "KEY1-KEY2-KEY3-KEY4"}));
  // With a user file that has no ID, the failed take-over saves that file again as it was, so its
  // key survives.
  EXPECT_EQ(loadAgentConfig(files_), agentConfig{});
  files_.removeFile = nullptr;
  Result<LoadedConfigFile> mine = loadConfigFile(*protector_, userPath_.string());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine.value().config, (agentConfig{"", true, "KEY1-KEY2-KEY3-KEY4"}));
}

TEST_F(ConfigFileTest, FileAbove64KiBIsUnreadable) {
  // The padding alone is 64 KiB, so the file is over the cap. The size error is reported as an
  // unreadable configuration, and loadAgentConfig logs it and gives an empty one.
  std::string big = R"({"id":"111-222-333","pad":")" + std::string(64 * 1024, 'x') + R"("})";
  writeAll(userPath_, big);
  Result<LoadedConfigFile> got = loadConfigFile(*protector_, userPath_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "configuração do agente ilegível: arquivo maior que 64 KiB");
  EXPECT_EQ(loadAgentConfig(files_), agentConfig{});
  EXPECT_THAT(log(), HasSubstr("⚠️  Configuração deste usuário ignorada: configuração do agente "
                               "ilegível: arquivo maior que 64 KiB"));
}

TEST_F(ConfigFileTest, NoFilesGiveAnEmptyConfiguration) {
  EXPECT_EQ(loadAgentConfig(files_), agentConfig{});
  // Loading with no files creates no user file.
  EXPECT_FALSE(fs::exists(userPath_));
}

TEST(SecretText, EmptyAndMalformedValues) {
  FakeProtector p("ana");
  // An empty secret protects to an empty text, while an empty text does not unprotect.
  Result<std::string> empty = protectSecret(p, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
  // Every value here fails. Malformed Base64 fails as an invalid local secret, while well-formed
  // Base64 reaches the protector and fails there.
  for (const char* bad : {"", "====", "QUJD", "QUJ", "QU=J", "QUJD\x01"}) {
    SCOPED_TRACE(bad);
    Result<std::string> got = unprotectSecret(p, bad);
    ASSERT_FALSE(got.ok());
    // "QUJD" is Base64 for "ABC", which this protector never produced.
    EXPECT_THAT(got.error().message(), std::string(bad) == "QUJD"
                                           ? StartsWith("DPAPI (decifrar) falhou: ")
                                           : StartsWith("segredo local inválido"));
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(base64Encode(plain), text);
    EXPECT_EQ(base64Decode(text), plain);
  }
  // Line breaks inside the text are skipped.
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy"), "foobar");
  // Missing padding, URL-safe characters, padding in the middle and spaces are each refused with
  // nullopt.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v-_==", "Zg==Zg==", "Zm 9v"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kestrava
