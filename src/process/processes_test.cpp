/*
 * Tests listing, killing, pid parsing and both routes against a FakeProcessTable filled like a
 * Windows machine. Each kill case builds a fresh table, so the opened and ended records belong to
 * one pid. Route tests run a handler as a session task and parse the single frame written to a
 * fake connection.
 */
#include "process/processes.h"

#include <gtest/gtest.h>

#include <limits>

#include "process/fake_process_table.h"
#include "process/process_routes.h"
#include "session/fake_connection.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::FakeProcessTable;

// A customer machine: the idle and system processes, Windows' own, the agent and some programs.
void fillMachine(FakeProcessTable& t) {
  // Pid 3 is added after 4 so the list test shows that every pid up to 4 is dropped, not just 0
  // and 4.
  t.add(0, {"[System Process]", 0});
  t.add(4, {"System", 1 << 20});
  t.add(3, {"Registry", 2 << 20});
  t.add(412, {"smss.exe", 1 << 20});
  t.add(612, {"csrss.exe", 5 << 20});
  t.add(700, {"Winlogon.EXE", 9 << 20});
  t.add(812, {"lsass.exe", 7 << 20});
  // An ordinary name with the system's critical mark, so only IsCritical refuses it.
  t.add(900, {"svchost.exe", 11 << 20, /*critical=*/true});
  t.add(1500, {"notepad.exe", 12 << 20});
  // Fields in order are name, workingSet, critical, nameReadable and refuseOpen: the open is
  // refused and memory reads 0.
  t.add(1600, {"bloqueado.exe", 0, false, true, /*refuseOpen=*/true});
  t.add(1700, {"teimoso.exe", 3 << 20, false, true, false, /*refuseTerminate=*/true});
  // The handle hides the name, so only the snapshot's name identifies wininit.exe.
  t.add(1800, {"wininit.exe", 1 << 20, false, /*nameReadable=*/false});
  // Matches the fake's default self of 4321, so this is the agent.
  t.add(4321, {"kestrava-agent.exe", 30 << 20});
}

TEST(ListProcesses, LeavesOutPidsUpToFourKeepsSnapshotOrderAndReadsMemory) {
  FakeProcessTable t;
  fillMachine(t);
  auto list = listProcesses(t);
  ASSERT_TRUE(list.ok());
  std::vector<std::uint32_t> pids;
  for (const ProcessInfo& p : list.value()) {
    EXPECT_GT(p.PID, 4u) << p.Name;
    pids.push_back(p.PID);
  }
  // Insertion order with 0, 4 and 3 removed.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{412, 612, 700, 812, 900, 1500, 1600, 1700, 1800, 4321}));
  EXPECT_EQ(list.value().back().Name, "kestrava-agent.exe");
  EXPECT_EQ(list.value().back().MemBytes, 30u << 20);
  // Index 6 is pid 1600, added with a working set of 0.
  EXPECT_EQ(list.value()[6].MemBytes, 0u);  // unreadable counters still list the process
  // dump writes keys in sorted order, so memBytes comes first; 12 << 20 is 12582912.
  EXPECT_EQ(toJson(list.value()[5]).dump(), R"({"memBytes":12582912,"name":"notepad.exe","pid":1500})");
}

TEST(ListProcesses, SnapshotFailuresHaveTheirTexts) {
  FakeProcessTable failing;
  failing.snapshotError = "Acesso negado.";
  auto r = listProcesses(failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "não foi possível enumerar processos: Acesso negado.");

  // A table with nothing added has an empty snapshot, which listProcesses reports as an error.
  FakeProcessTable empty;
  auto e = listProcesses(empty);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "nenhum processo encontrado");
}

struct KillCase {
  std::uint32_t pid;
  const char* error;  // "" for success
  bool opens;         // whether the process was opened at all
};

TEST(KillProcess, RefusesInOrderAndEndsOnlyOrdinaryProcesses) {
  // The cases follow the order of killProcess's checks. Pids 99999 (unknown) and 1600 (refuseOpen)
  // count as opened because the fake records every attempt.
  const KillCase cases[] = {
      {0, "PID 0 é crítico do sistema e não pode ser encerrado", false},
      {4, "PID 4 é crítico do sistema e não pode ser encerrado", false},
      {4321, "não posso encerrar o próprio agente", false},
      {99999, "sem permissão para encerrar o PID 99999: Parâmetro incorreto.", true},
      {1600, "sem permissão para encerrar o PID 1600: Parâmetro incorreto.", true},
      {412, "PID 412 (smss.exe) é um processo crítico do sistema e não pode ser encerrado", true},
      {612, "PID 612 (csrss.exe) é um processo crítico do sistema e não pode ser encerrado", true},
      {700, "PID 700 (Winlogon.EXE) é um processo crítico do sistema e não pode ser encerrado", true},
      {812, "PID 812 (lsass.exe) é um processo crítico do sistema e não pode ser encerrado", true},
      // Marked critical by the system under an ordinary name.
      {900, "PID 900 (svchost.exe) é um processo crítico do sistema e não pode ser encerrado", true},
      // Its handle gives no name: the snapshot's name still identifies it.
      {1800, "PID 1800 (wininit.exe) é um processo crítico do sistema e não pode ser encerrado", true},
      {1700, "falha ao encerrar o PID 1700: Acesso negado.", true},
      {1500, "", true},
  };
  for (const KillCase& c : cases) {
    FakeProcessTable t;
    fillMachine(t);
    Status s = killProcess(t, c.pid);
    EXPECT_EQ(s ? std::string() : s.error().message(), c.error) << c.pid;
    // openedPids records failed attempts too, so "opens" only means an open was tried.
    EXPECT_EQ(!t.openedPids().empty(), c.opens) << c.pid;
    if (*c.error == '\0') {
      EXPECT_EQ(t.endedPids(), std::vector<std::uint32_t>{c.pid});
      // killProcess always terminates with exit code 1.
      EXPECT_EQ(t.exitCodes, std::vector<std::uint32_t>{1});
    } else {
      EXPECT_TRUE(t.endedPids().empty()) << c.pid;
    }
  }
}

TEST(KillProcess, TheSystemPidsAreRefusedEvenWhenTheAgentHasThem) {
  FakeProcessTable t;
  fillMachine(t);
  // With self set to 0, the pid-0 check comes first, so the idle-process message wins over the
  // agent message.
  t.self = 0;
  EXPECT_EQ(killProcess(t, 0).error().message(), "PID 0 é crítico do sistema e não pode ser encerrado");
}

TEST(PidFromPayload, SaturatesAndCutsTowardsZero) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // A string such as "1234" reads as a number, while "abc", true, null, a missing field and an
  // array all give 0.
  const std::pair<json, std::uint32_t> cases[] = {
      {json{{"pid", 1234}}, 1234},
      {json{{"pid", "1234"}}, 1234},
      {json{{"pid", 12.9}}, 12},
      {json{{"pid", -1}}, 0},
      {json{{"pid", -0.5}}, 0},
      {json{{"pid", -1e300}}, 0},
      {json{{"pid", 1e12}}, kMax},
      {json{{"pid", 4294967295.0}}, kMax},
      {json{{"pid", 4294967294.7}}, 4294967294u},
      {json{{"pid", "abc"}}, 0},
      {json{{"pid", true}}, 0},
      {json{{"pid", nullptr}}, 0},
      {json::object(), 0},
      {json::array({1, 2}), 0},
  };
  for (const auto& [payload, pid] : cases) EXPECT_EQ(pidFromPayload(payload), pid) << payload.dump();
}

// The routes' replies, written through a session's writer from the session's tasks.
class ProcessRoutesTest : public ::testing::Test {
 protected:
  // The table is filled once per test, so KillRepliesWithTheOutcome's two runs share it.
  ProcessRoutesTest() { fillMachine(table); }

  // Runs one event's handler as the router would, as a task, and returns the reply written.
  json run(const std::string& event, const json& payload) {
    auto conn = std::make_shared<testing::FakeConnection>();
    std::stop_source stop;
    {
      SessionContext session(std::make_shared<SessionWriter>(conn), stop.get_token());
      const std::vector<EventRoute> routes = processRoutes({table, "123-456-789"});
      for (const EventRoute& r : routes) {
        // Every route is checked to run as a task behind the authorised gate, not only the one
        // invoked.
        EXPECT_EQ(r.runsOn, RunsOn::Task) << r.name;
        EXPECT_EQ(r.gate, Gate::Authorised) << r.name;
        if (r.name == event)
          session.startTask([&r, &payload, &session](std::stop_token) { r.handler(payload, session); });
      }
      // Waits for the handler's task before the session is destroyed and the written frames are
      // read.
      session.stopAndJoinTasks();
    }
    auto written = conn->written();
    EXPECT_EQ(written.size(), 1u);
    if (written.empty()) return nullptr;
    const std::string& f = written[0].data;
    EXPECT_EQ(f.rfind("42[", 0), 0u) << f;
    // substr(2) drops the "42" prefix, leaving the JSON array of event name and body.
    return json::parse(f.substr(2));
  }

  FakeProcessTable table;
};

TEST_F(ProcessRoutesTest, ListRepliesWithTheProcesses) {
  json r = run("proc:list", json::object());
  ASSERT_EQ(r[0], "proc:list_resp");
  EXPECT_EQ(r[1]["chamadoId"], "123-456-789");
  EXPECT_EQ(r[1]["error"], "");
  // 13 processes added minus pids 0, 3 and 4 gives 10.
  ASSERT_EQ(r[1]["processes"].size(), 10u);
  EXPECT_EQ(r[1]["processes"][0], (json{{"pid", 412}, {"name", "smss.exe"}, {"memBytes", 1 << 20}}));
}

TEST_F(ProcessRoutesTest, ListErrorRepliesWithNullProcesses) {
  table.snapshotError = "Sem memória.";
  json r = run("proc:list", json::object());
  EXPECT_EQ(r[1], (json{{"chamadoId", "123-456-789"},
                        {"processes", nullptr},
                        {"error", "não foi possível enumerar processos: Sem memória."}}));
}

TEST_F(ProcessRoutesTest, KillRepliesWithTheOutcome) {
  // The pid arrives as the string "1500" and is answered as the number 1500.
  json ok = run("proc:kill", json{{"pid", "1500"}});
  EXPECT_EQ(ok[0], "proc:kill_resp");
  EXPECT_EQ(ok[1], (json{{"chamadoId", "123-456-789"}, {"pid", 1500}, {"ok", true}, {"error", ""}}));
  // A negative pid reads as 0 and is refused before anything is opened.
  json neg = run("proc:kill", json{{"pid", -1}});
  EXPECT_EQ(neg[1], (json{{"chamadoId", "123-456-789"},
                          {"pid", 0},
                          {"ok", false},
                          {"error", "PID 0 é crítico do sistema e não pode ser encerrado"}}));
  // Across both runs only 1500 was ended; the refused pid 0 ended nothing.
  EXPECT_EQ(table.endedPids(), std::vector<std::uint32_t>{1500});
}

}  // namespace
}  // namespace kestrava
