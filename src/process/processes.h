// The technician's view of the customer's processes: the list with each one's memory, and
// ending one of them with the refusals that keep the machine and the agent alive.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "process/process_table.h"

namespace kestrava {

struct ProcessInfo {
  std::uint32_t PID = 0;
  std::string Name;
  std::uint64_t MemBytes = 0;
};

// {"memBytes", "name", "pid"}.
nlohmann::json toJson(const ProcessInfo& p);

// Every process above pid 4, in snapshot order, with its working set (0 when unreadable).
Result<std::vector<ProcessInfo>> listProcesses(ProcessTable& table);

// Ends a process with exit code 1, after refusing pids 0 and 4, the agent itself and any
// critical system process. Does not wait for the process to go.
Status killProcess(ProcessTable& table, std::uint32_t pid);

// Names of processes whose end stops Windows, compared without regard to case.
bool isCriticalSystemName(std::string_view exeName);

// The "pid" field as a process identifier: the whole part, saturated to 0..4294967295, so that
// a negative, textual or absent pid reads as 0 (and is refused as the idle process).
std::uint32_t pidFromPayload(const nlohmann::json& payload);

}  // namespace kestrava
