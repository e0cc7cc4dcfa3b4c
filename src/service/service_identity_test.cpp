/*
 * Tests for the identity store, run against fakes: a protector that tags blobs with a machine name
 * instead of encrypting, and a hardener that records each call and can be told to fail. Each test
 * gets its own temporary folder named after the test, and store() builds a fresh store over it
 * that shares the fixture's fakes and counters, so generated IDs keep counting across calls within
 * one test. The tests pin the exact file and printed text, the order and failures of hardening,
 * which load problems let ensure replace the file and which do not, and the edge cases of secret
 * encoding.
 */
#include "service/service_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for machine-scope DPAPI: blobs made on "this machine" carry its tag.
class FakeMachineProtector : public MachineProtector {
 public:
  // Changing this tag makes blobs written under the old tag undecryptable, like a file copied from
  // another machine.
  std::string machine = "M1";
  // When set, every Protect fails with "acesso negado", which save must pass on inside its DPAPI
  // message.
  bool failProtect = false;
  Result<std::string> Protect(std::string_view plain) override {
    if (failProtect) return Error("acesso negado");
    return machine + ":" + std::string(plain);
  }
  Result<std::string> Unprotect(std::string_view blob) override {
    // A blob tagged "M2:" fails against "M1", giving the "chave de outra máquina" reason the load
    // cases expect.
    if (!blob.starts_with(machine + ":")) return Error("chave de outra máquina");
    return std::string(blob.substr(machine.size() + 1));
  }
};

class FakeHardener : public AccessHardener {
 public:
  // Each entry is "folder <path>" or "file <path>", so a test can check both the order and the
  // targets.
  std::vector<std::string> calls;
  bool failFolder = false, failFile = false;
  Status hardenFolder(const std::string& p) override {
    calls.push_back("folder " + p);
    if (failFolder) return Error("SetNamedSecurityInfo: acesso negado");
    return {};
  }
  Status hardenFile(const std::string& p) override {
    calls.push_back("file " + p);
    if (failFile) return Error("SetNamedSecurityInfo: acesso negado");
    return {};
  }
};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder after the test keeps tests from sharing files, and the removal clears
    // whatever a previous run left.
    dir = fs::temp_directory_path() /
          (std::string("kestrava-svc-id-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override {
    std::error_code ec;
    // Permissions are widened first so remove_all is not blocked by a restricted folder; errors
    // are ignored so cleanup never fails a test.
    fs::permissions(dir, fs::perms::all, ec);
    fs::remove_all(dir, ec);
  }
  // Every call makes a new store; the first generated ID is "100-200-300" and the first password
  // "aaaa-bbbb-cccc-dd10", and later calls in the same test get 301 and dd11.
  ServiceIdentityStore store() {
    return ServiceIdentityStore({utf8FromPath(dir / "service"), protector, hardener,
                                 [this] { return "100-200-" + std::to_string(300 + ids++); },
                                 [this] { return "aaaa-bbbb-cccc-dd" + std::to_string(10 + keys++); }});
  }
  // Must match the name the store writes, or reads and writes here would miss the real file.
  fs::path file() const { return dir / "service" / "service-identity.json"; }
  void writeFile(const std::string& bytes) {
    fs::create_directories(dir / "service");
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
  std::shared_ptr<FakeMachineProtector> protector = std::make_shared<FakeMachineProtector>();
  std::shared_ptr<FakeHardener> hardener = std::make_shared<FakeHardener>();
  int ids = 0, keys = 0;
};

// The fake protector makes the expected text computable: the ID is stored as base64 of
// "M1:123-456-789".
TEST_F(IdentityTest, SavedAsExactlyFourLinesAndHardened) {
  ASSERT_TRUE(store().save({"123-456-789", true, "abcd-efgh-jkmn-pqrs"}));
  EXPECT_EQ(readFile(), "{\n  \"idEnc\": \"" + base64Encode("M1:123-456-789") +
                            "\",\n  \"keyEnc\": \"" + base64Encode("M1:abcd-efgh-jkmn-pqrs") +
                            "\"\n}\n");
  // The temporary sibling must be gone once the rename has put it in place.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  // Folder first, then the file, each exactly once.
  EXPECT_EQ(hardener->calls, (std::vector<std::string>{"folder " + utf8FromPath(dir / "service"),
                                                       "file " + utf8FromPath(file())}));
  Result<agentConfig> back = store().loadOrError();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value(), (agentConfig{"123-456-789", true, "abcd-efgh-jkmn-pqrs"}));
}

TEST_F(IdentityTest, HardeningFailureFailsTheSave) {
  hardener->failFolder = true;
  Status s = store().save({"1", true, "k"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "não foi possível proteger a pasta do serviço: SetNamedSecurityInfo: acesso negado");
  // The folder is hardened before anything is written, so a folder failure leaves no identity file
  // behind.
  EXPECT_FALSE(fs::exists(file()));

  hardener->failFolder = false;
  hardener->failFile = true;
  // With no file yet, ensure generates and saves, and the failure now comes from hardening the
  // file after the rename.
  Result<EnsuredIdentity> e = store().ensure();
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), StartsWith("não foi possível proteger a identidade da máquina: "));
}

TEST_F(IdentityTest, ProtectFailureCarriesTheMachineMessage) {
  protector->failProtect = true;
  Status s = store().save({"1", true, "k"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "DPAPI máquina (proteger) falhou: acesso negado");
}

TEST_F(IdentityTest, ReadsAnyObjectWithByteOrderMark) {
  const std::string id = base64Encode("M1:555-666-777"), key = base64Encode("M1:k-e-y");
  // Members in reverse order plus an unknown member, after the byte-order mark, still load.
  writeFile("\xEF\xBB\xBF{\"keyEnc\":\"" + key + "\",\"other\":[1,2],\"idEnc\":\"" + id + "\"}");
  Result<agentConfig> r = store().loadOrError();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value(), (agentConfig{"555-666-777", true, "k-e-y"}));
}

// What loading says for each state of the file, and whether ensure replaces it.
TEST_F(IdentityTest, LoadErrorsAndRegenerationRules) {
  const std::string id = base64Encode("M1:555-666-777"), key = base64Encode("M1:k-e-y");
  // Tagged for another machine, so it decodes as base64 but fails Unprotect.
  const std::string foreign = base64Encode("M2:555-666-777");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    IdentityProblem problem;
    std::string message;  // prefix
    bool replaced;
  } cases[] = {
      {"missing", std::nullopt, IdentityProblem::Missing,
       "identidade da máquina não configurada (rode -install-service como administrador): ", true},
      {"not json", "{\"idEnc\": ", IdentityProblem::Unparsable, "identidade da máquina ilegível: ", true},
      {"array", "[1]", IdentityProblem::Unparsable, "identidade da máquina ilegível: ", true},
      {"number member", "{\"idEnc\": 5, \"keyEnc\": \"" + key + "\"}", IdentityProblem::Unparsable,
       "identidade da máquina ilegível: ", true},
      {"empty key", "{\"idEnc\": \"" + id + "\", \"keyEnc\": \"\"}", IdentityProblem::Incomplete,
       "identidade da máquina incompleta", true},
      {"no id", "{\"keyEnc\": \"" + key + "\"}", IdentityProblem::Incomplete,
       "identidade da máquina incompleta", true},
      {"not base64", "{\"idEnc\": \"***\", \"keyEnc\": \"" + key + "\"}",
       IdentityProblem::Undecryptable, "segredo da máquina inválido", true},
      {"other machine", "{\"idEnc\": \"" + foreign + "\", \"keyEnc\": \"" + key + "\"}",
       IdentityProblem::Undecryptable, "DPAPI máquina (decifrar) falhou: chave de outra máquina", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so only its own content is on disk.
    fs::remove_all(dir);
    if (c.content) writeFile(*c.content);
    LoadedIdentity l = store().load();
    EXPECT_EQ(l.problem, c.problem);
    ASSERT_TRUE(l.error);
    EXPECT_THAT(l.error->message(), StartsWith(c.message));
    Result<EnsuredIdentity> e = store().ensure();
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_TRUE(e.value().created);
    // IDs keep counting across the cases, so only the generator's prefix is fixed.
    EXPECT_THAT(e.value().identity.ID, StartsWith("100-200-"));
    EXPECT_TRUE(e.value().identity.UnattendedEnabled);
    Result<agentConfig> now = store().loadOrError();
    ASSERT_TRUE(now);
    EXPECT_EQ(now.value(), e.value().identity);
  }
}

TEST_F(IdentityTest, ExistingIdentityIsKept) {
  ASSERT_TRUE(store().save({"321-654-987", true, "wxyz-wxyz-wxyz-wxyz"}));
  const std::string before = readFile();
  Result<EnsuredIdentity> e = store().ensure();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.value().created);
  EXPECT_EQ(e.value().identity, (agentConfig{"321-654-987", true, "wxyz-wxyz-wxyz-wxyz"}));
  EXPECT_EQ(readFile(), before);
  // A zero counter proves the ID generator was never called.
  EXPECT_EQ(ids, 0);
}

// A file that is there but cannot be read right now (here: a folder in its place, which no
// read can open) is not a missing identity: it is reported and left alone.
TEST_F(IdentityTest, ReadFailureIsNotRegenerated) {
  // Creating folders at the file's own path puts a directory where the file should be.
  fs::create_directories(file());
  LoadedIdentity l = store().load();
  EXPECT_EQ(l.problem, IdentityProblem::ReadFailed);
  ASSERT_TRUE(l.error);
  EXPECT_THAT(l.error->message(),
              StartsWith("identidade da máquina não configurada (rode -install-service como administrador): "));
  Result<EnsuredIdentity> e = store().ensure();
  ASSERT_FALSE(e);
  EXPECT_EQ(ids, 0) << "no new identity was made";
  // The directory is still there, so ensure neither removed nor overwrote it.
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST(PrintedIdentity, ExactLines) {
  EXPECT_EQ(formatPrintedIdentity({"111-222-333", true, "abcd-efgh-jkmn-pqrs"}, true),
            "Identidade da máquina criada (modo administrativo, sem usuário logado):\n"
            "  ID de Acesso : 111-222-333\n"
            "  Senha fixa   : abcd-efgh-jkmn-pqrs\n"
            "Guarde a senha fora da máquina. Ela fica cifrada com DPAPI da máquina "
            "(SYSTEM/Administradores).\n");
  EXPECT_THAT(formatPrintedIdentity({"1", true, "k"}, false),
              StartsWith("Identidade da máquina já existente (modo administrativo, sem usuário "
                         "logado):\n"));
}

TEST(MachineSecrets, EmptyAndInvalid) {
  FakeMachineProtector p;
  // Empty text comes back empty; had it reached the fake, it would have returned "M1:".
  Result<std::string> empty = protectSecretMachine(p, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), "");
  // "" decodes to nothing and the others are rejected by the decoder or decode to nothing; all get
  // the same message.
  for (const char* bad : {"", "!!", "===="}) {
    Result<std::string> r = unprotectSecretMachine(p, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "segredo da máquina inválido");
  }
}

}  // namespace
}  // namespace kestrava
