/*
 * Implements the technician's process operations over a ProcessTable. listProcesses filters the
 * snapshot and adds each working set. killProcess refuses in a fixed order, before calling
 * Terminate with code 1: pids 0 and 4, then the agent's own pid, then a failed open, then a
 * critical mark or critical name. pidFromPayload turns the event's pid field into a saturated
 * 32-bit value.
 */
#include "process/processes.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>

#include "session/event_fields.h"

namespace kestrava {

using nlohmann::json;

namespace {

constexpr std::uint32_t kIdlePid = 0;
constexpr std::uint32_t kSystemPid = 4;

// Compared case-insensitively, so "Winlogon.EXE" matches "winlogon.exe".
constexpr std::array<std::string_view, 6> kCriticalNames{
    "csrss.exe", "wininit.exe", "winlogon.exe", "services.exe", "lsass.exe", "smss.exe"};

// Folds ASCII letters only; every other byte of a UTF-8 name passes unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// The snapshot's name of a pid, for a process whose image name cannot be read from its handle.
std::string snapshotName(ProcessTable& table, std::uint32_t pid) {
  // Takes a whole new snapshot per lookup. A failed snapshot or an absent pid gives an empty name,
  // and then only IsCritical can refuse.
  auto entries = table.Snapshot();
  if (!entries) return {};
  for (const ProcessEntry& e : entries.value())
    if (e.pid == pid) return e.name;
  return {};
}

}  // namespace

json toJson(const ProcessInfo& p) {
  return json{{"pid", p.PID}, {"name", p.Name}, {"memBytes", p.MemBytes}};
}

bool isCriticalSystemName(std::string_view exeName) {
  for (std::string_view n : kCriticalNames)
    if (equalsIgnoringCase(n, exeName)) return true;
  return false;
}

Result<std::vector<ProcessInfo>> listProcesses(ProcessTable& table) {
  auto snapshot = table.Snapshot();
  if (!snapshot) return Error(fmt::format("não foi possível enumerar processos: {}", snapshot.error().message()));
  // An empty snapshot is reported as an error, not as an empty list.
  if (snapshot.value().empty()) return Error("nenhum processo encontrado");
  std::vector<ProcessInfo> out;
  out.reserve(256);
  for (ProcessEntry& e : snapshot.value()) {
    // Drops every pid up to 4, not just 0 and 4; the tests' pid 3 is left out this way.
    if (e.pid <= kSystemPid) continue;
    out.push_back({e.pid, std::move(e.name), table.WorkingSet(e.pid)});
  }
  return out;
}

Status killProcess(ProcessTable& table, std::uint32_t pid) {
  if (pid == kIdlePid || pid == kSystemPid)
    return Error(fmt::format("PID {} é crítico do sistema e não pode ser encerrado", pid));
  // Checked after the fixed pids, so an agent reporting pid 0 still gets the idle-process message.
  if (pid == table.CurrentPid()) return Error("não posso encerrar o próprio agente");
  auto opened = table.OpenForTermination(pid);
  if (!opened)
    return Error(fmt::format("sem permissão para encerrar o PID {}: {}", pid, opened.error().message()));
  ProcessHandle& process = *opened.value();
  std::string name = process.ImageName();
  // The snapshot fallback is what still catches wininit.exe in the tests when its handle hides the
  // name.
  if (name.empty()) name = snapshotName(table, pid);
  // Ending one of these stops Windows with a blue screen: the customer loses the machine.
  if (process.IsCritical() || isCriticalSystemName(name)) {
    return Error(fmt::format("PID {} ({}) é um processo crítico do sistema e não pode ser encerrado",
                             pid, name.empty() ? "sem nome" : name));
  }
  if (Status s = process.Terminate(1); !s)
    return Error(fmt::format("falha ao encerrar o PID {}: {}", pid, s.error().message()));
  return Status::Ok();
}

std::uint32_t pidFromPayload(const json& payload) {
  // trunc cuts toward zero: 12.9 gives 12, and -0.5 gives -0, which the next check sends to 0.
  const double v = std::trunc(fieldNumber(payload, "pid"));  // NaN and infinities read as 0
  if (v <= 0) return 0;
  // Saturates at the top: 1e12 gives 4294967295, while 4294967294.7 truncates to 4294967294 and
  // passes through.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace kestrava
