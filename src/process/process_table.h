// The system's processes behind one interface: a snapshot, memory counters, termination.
// Windows uses the Tool Help snapshot; another platform could read /proc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrava {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // executable file name, without folder
};

// One process opened for termination; closed when destroyed.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // The executable's file name without folder; empty when it cannot be read.
  virtual std::string ImageName() = 0;
  // Whether the system marks the process as critical (its end stops the machine).
  virtual bool IsCritical() = 0;
  // The error carries the system's text only.
  virtual Status Terminate(std::uint32_t exitCode) = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Entries in snapshot order, pids 0 and 4 included; the error carries the system's text only.
  virtual Result<std::vector<ProcessEntry>> Snapshot() = 0;
  // Working-set size in bytes; 0 on any failure.
  virtual std::uint64_t WorkingSet(std::uint32_t pid) = 0;
  virtual std::uint32_t CurrentPid() = 0;
  // The error carries the system's text only.
  virtual Result<std::unique_ptr<ProcessHandle>> OpenForTermination(std::uint32_t pid) = 0;
};

// Tool Help, OpenProcess, K32GetProcessMemoryInfo, IsProcessCritical and TerminateProcess.
std::unique_ptr<ProcessTable> CreateProcessTable();

}  // namespace kestrava
