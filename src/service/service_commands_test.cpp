/*
 * Tests the service commands against hand-written fakes. The dispatch test wires every dependency
 * to a step that records its name and fails on request, which exposes the switch priority, the
 * exit codes and the error texts. The install and uninstall tests drive FakeScm, which logs each
 * call in order and returns scripted results. Uninstall also gets a fake clock that moves only
 * when sleep is called, so the 10-second wait is fully deterministic.
 */
#include "service/service_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrava {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The sinks capture this, so the Captured object must outlive the deps that hold them; each loop
// pass keeps both alive together.
struct Captured {
  std::string out, err;
  TextSink outSink() { return [this](std::string_view s) { out += s; }; }
  TextSink errSink() { return [this](std::string_view s) { err += s; }; }
};

// Switches are brace-initialized in declaration order (install, uninstall, identity setup,
// service), so {true, true, true, true} sets all four and only install may run.
TEST(HandleServiceCommand, PriorityExitCodesAndTexts) {
  struct Case {
    const char* name;
    ServiceSwitches sw;
    bool elevated;
    bool failing;
    std::optional<int> code;
    std::string ran;
    std::string err;
  } cases[] = {
      {"none", {}, true, false, std::nullopt, "", ""},
      {"install wins", {true, true, true, true}, true, false, 0, "install", ""},
      {"install fails", {true, false, false, true}, true, true, 1, "install", "Erro: falhou install\n"},
      {"uninstall before identity", {false, true, true, true}, true, false, 0, "uninstall", ""},
      {"uninstall fails", {false, true}, true, true, 1, "uninstall", "Erro: falhou uninstall\n"},
      {"identity before service", {false, false, true, true}, true, false, 0, "identity", ""},
      {"identity not elevated", {false, false, true}, false, false, 1, "", "Erro: execute como administrador.\n"},
      {"identity fails", {false, false, true}, true, true, 1, "identity", "Erro: falhou identity\n"},
      {"service", {false, false, false, true}, true, false, 0, "service", ""},
      {"service fails", {false, false, false, true}, true, true, 1, "service",
       "Erro: falhou service\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured io;
    std::string ran;
    // ran grows by one name per dependency called, so an empty string proves nothing ran and a
    // single name proves no fallthrough.
    auto step = [&](const char* name) -> Status {
      ran += name;
      if (c.failing) return Error(std::string("falhou ") + name);
      return {};
    };
    ServiceCommandDeps deps{
        [&] { return step("install"); },
        [&] { return step("uninstall"); },
        [&] { return c.elevated; },
        [&]() -> Result<EnsuredIdentity> {
          if (Status s = step("identity"); !s) return s.error();
          // created is false here, so a successful identity setup must print the text for an
          // identity that already exists.
          return EnsuredIdentity{{"111-222-333", true, "abcd-efgh-jkmn-pqrs"}, false};
        },
        [&] { return step("service"); },
        io.outSink(),
        io.errSink(),
    };
    EXPECT_EQ(handleServiceCommand(c.sw, deps), c.code);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(io.err, c.err);
    // Only a successful identity setup prints to out; every other case writes at most to err.
    if (c.ran == "identity" && !c.failing) {
      EXPECT_THAT(io.out, HasSubstr("Identidade da máquina já existente"));
      EXPECT_THAT(io.out, HasSubstr("  Senha fixa   : abcd-efgh-jkmn-pqrs\n"));
    }
  }
}

// Each result field defaults to code 0, so every call succeeds until a test sets an error; exists
// decides what open returns.
class FakeScm : public ServiceManager {
 public:
  bool exists = false;
  ScmResult connectResult, createResult, descriptionResult, updateResult, startResult, removeResult;
  // States the queries answer, in order; the last repeats.
  std::vector<ServiceRunState> states{ServiceRunState::Stopped};
  std::vector<std::string> calls;
  ServiceSpec created, updated;
  size_t queries = 0;

  ScmResult connect() override { calls.push_back("connect"); return connectResult; }
  Result<bool> open() override { calls.push_back("open"); return exists; }
  ScmResult create(const ServiceSpec& s) override {
    calls.push_back("create");
    created = s;
    return createResult;
  }
  ScmResult setDescription(const std::string&) override {
    calls.push_back("description");
    return descriptionResult;
  }
  ScmResult update(const ServiceSpec& s) override {
    calls.push_back("update");
    updated = s;
    return updateResult;
  }
  ScmResult start() override { calls.push_back("start"); return startResult; }
  ScmResult sendStop() override { calls.push_back("stop"); return {}; }
  Result<ServiceRunState> query() override {
    calls.push_back("query");
    // The index is capped at the last element, so {Other} answers Other forever and {Other, Other,
    // Other, Stopped} stops on the fourth query.
    const ServiceRunState s = states[std::min(queries, states.size() - 1)];
    ++queries;
    return s;
  }
  ScmResult remove() override { calls.push_back("remove"); return removeResult; }
  void close() override { calls.push_back("close"); }
};

struct InstallRig {
  FakeScm scm;
  Captured io;
  bool elevated = true;
  // The downloaded path differs from the install target, so the default rig always copies.
  std::string exe = "C:\\Users\\ana\\Downloads\\Nova pasta\\kestrava-agent.exe";
  std::vector<std::string> copies;
  Status copyResult;
  bool identityCreated = true;
  std::optional<Error> identityError;

  InstallDeps deps() {
    return {[this] { return elevated; },
            [this]() -> Result<std::string> { return exe; },
            [](const std::string&) {
              return std::string("C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe");
            },
            [this](const std::string& from, const std::string& to) {
              copies.push_back(from + " -> " + to);
              return copyResult;
            },
            &scm,
            [this]() -> Result<EnsuredIdentity> {
              if (identityError) return *identityError;
              return EnsuredIdentity{{"111-222-333", true, "abcd-efgh-jkmn-pqrs"}, identityCreated};
            },
            io.outSink()};
  }
};

TEST(InstallService, NewServiceRunsTheProgramFilesCopy) {
  InstallRig rig;
  ASSERT_TRUE(installWindowsService(rig.deps()));
  // The copy goes from the running executable to the fixed target path.
  EXPECT_THAT(rig.copies, ElementsAre(rig.exe + " -> C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe"));
  // The expected command line quotes the target path, which contains spaces, and adds -service.
  EXPECT_EQ(rig.scm.created.commandLine,
            "\"C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe\" -service");
  EXPECT_EQ(rig.scm.created.displayName, "Kestrava Agent (TALVEX Tecnologia)");
  // close comes last because ScmCloser runs on the way out, after start.
  EXPECT_THAT(rig.scm.calls, ElementsAre("connect", "open", "create", "description", "start", "close"));
  // identityCreated defaults to true, so the output uses the text for a newly created identity.
  EXPECT_EQ(rig.io.out,
            "Serviço instalado para iniciar no boot.\n\n"
            "Identidade da máquina criada (modo administrativo, sem usuário logado):\n"
            "  ID de Acesso : 111-222-333\n"
            "  Senha fixa   : abcd-efgh-jkmn-pqrs\n"
            "Guarde a senha fora da máquina. Ela fica cifrada com DPAPI da máquina "
            "(SYSTEM/Administradores).\n\n"
            "Uso: o técnico conecta pelo ID acima com a senha fixa, mesmo na tela de login.\n"
            "Com um usuário logado, o agente daquele usuário é aberto automaticamente.\n");
}

TEST(InstallService, NoCopyWhenAlreadyRunningFromProgramFiles) {
  InstallRig rig;
  // The same file with different letter case must count as already in place, so no copy is made.
  rig.exe = "c:\\program files\\talvex\\kestrava\\KESTRAVA-AGENT.EXE";
  rig.scm.exists = true;
  // An already-running answer must not fail the install.
  rig.scm.startResult = {kErrorServiceAlreadyRunning, "O serviço já está em execução."};
  rig.identityCreated = false;
  ASSERT_TRUE(installWindowsService(rig.deps()));
  EXPECT_TRUE(rig.copies.empty());
  EXPECT_THAT(rig.scm.calls, ElementsAre("connect", "open", "update", "start", "close"));
  EXPECT_EQ(rig.scm.updated.commandLine,
            "\"C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe\" -service");
  EXPECT_THAT(rig.io.out, ::testing::StartsWith("Serviço já instalado — configuração atualizada.\n\n"
                                               "Identidade da máquina já existente"));
}

// The expected calls list every manager call, including close, so each case also proves where the
// install stopped.
TEST(InstallService, ErrorsCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(InstallRig&)> arrange;
    std::string message;
    std::vector<std::string> calls;
  } cases[] = {
      {"not elevated", [](InstallRig& r) { r.elevated = false; },
       "execute como administrador (o serviço roda como LocalSystem)", {}},
      {"copy", [](InstallRig& r) { r.copyResult = Error("acesso negado"); },
       "não foi possível copiar o agente para C:\\Program Files\\TALVEX\\Kestrava\\kestrava-agent.exe: acesso negado", {}},
      {"connect", [](InstallRig& r) { r.scm.connectResult = {5, "Acesso negado."}; },
       "não foi possível falar com o gerenciador de serviços: Acesso negado.", {"connect", "close"}},
      {"create", [](InstallRig& r) { r.scm.createResult = {1073, "existe"}; },
       "não foi possível criar o serviço: existe", {"connect", "open", "create", "close"}},
      {"description removes the new service",
       [](InstallRig& r) { r.scm.descriptionResult = {87, "Parâmetro incorreto."}; },
       "não foi possível criar o serviço: Parâmetro incorreto.",
       {"connect", "open", "create", "description", "remove", "close"}},
      {"update", [](InstallRig& r) { r.scm.exists = true; r.scm.updateResult = {5, "negado"}; },
       "serviço já existe, mas a configuração não pôde ser atualizada: negado",
       {"connect", "open", "update", "close"}},
      {"start", [](InstallRig& r) { r.scm.startResult = {1053, "não respondeu"}; },
       "serviço instalado, mas não iniciou: não respondeu",
       {"connect", "open", "create", "description", "start", "close"}},
      {"identity", [](InstallRig& r) { r.identityError = Error("gravação da identidade da máquina falhou"); },
       "serviço instalado, mas a identidade da máquina falhou: gravação da identidade da máquina falhou",
       {"connect", "open", "create", "description", "start", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    c.arrange(rig);
    Status s = installWindowsService(rig.deps());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(rig.scm.calls, c.calls);
  }
}

struct UninstallRig {
  FakeScm scm;
  Captured io;
  bool elevated = true;
  // Starts at the clock's default time point; only the fake sleep advances it, by exactly the
  // amount asked for.
  std::chrono::steady_clock::time_point t{};
  std::vector<long long> sleeps;
  UninstallDeps deps() {
    return {[this] { return elevated; }, &scm, [this] { return t; },
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d.count());
              t += d;
            },
            io.outSink()};
  }
};

// The first query returns Other, so stop is sent; the loop then sleeps and queries three times and
// breaks on Stopped at the fourth query.
TEST(UninstallService, StopsPollsAndDeletes) {
  UninstallRig rig;
  rig.scm.exists = true;
  rig.scm.states = {ServiceRunState::Other, ServiceRunState::Other, ServiceRunState::Other,
                    ServiceRunState::Stopped};
  ASSERT_TRUE(uninstallWindowsService(rig.deps()));
  EXPECT_THAT(rig.sleeps, ElementsAre(300, 300, 300));
  EXPECT_THAT(rig.scm.calls, ElementsAre("connect", "open", "query", "stop", "query", "query",
                                         "query", "remove", "close"));
  EXPECT_EQ(rig.io.out, "Serviço removido. A identidade da máquina foi mantida em ProgramData "
                        "(apague se não quiser reutilizar).\n");
}

TEST(UninstallService, GivesUpWaitingAfterTenSecondsAndStillDeletes) {
  UninstallRig rig;
  rig.scm.exists = true;
  // A single Other repeats on every query, so only the deadline can end the wait.
  rig.scm.states = {ServiceRunState::Other};
  ASSERT_TRUE(uninstallWindowsService(rig.deps()));
  EXPECT_EQ(rig.sleeps.size(), 34u);  // 33 × 300 ms = 9.9 s, then one more to pass 10 s
  EXPECT_EQ(rig.scm.calls.back(), "close");
  EXPECT_EQ(rig.scm.calls[rig.scm.calls.size() - 2], "remove");
}

TEST(UninstallService, ErrorsCarryTheirTexts) {
  {
    UninstallRig rig;
    rig.elevated = false;
    Status s = uninstallWindowsService(rig.deps());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "execute como administrador");
  }
  {
    UninstallRig rig;
    // exists is false by default, so open reports no service and uninstall fails before any query.
    Status s = uninstallWindowsService(rig.deps());
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("serviço não encontrado: "));
  }
  {
    UninstallRig rig;
    rig.scm.exists = true;
    // A failed remove returns its error, and the success message is never printed.
    rig.scm.removeResult = {1072, "marcado para exclusão"};
    Status s = uninstallWindowsService(rig.deps());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "não foi possível remover o serviço: marcado para exclusão");
    EXPECT_EQ(rig.io.out, "");
  }
}

}  // namespace
}  // namespace kestrava
