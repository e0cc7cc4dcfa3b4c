// The start-up sequence after the command line has been parsed.
#pragma once

#include <functional>

#include "agent/options.h"

namespace kestrava {

// Runs the agent in the mode the options choose; returns the process exit status (or never
// returns when the agent runs).
int runAgent(const AgentOptions& options);

// The console's interrupt request (Ctrl+C, Ctrl+Break): one handler for the process, one pending
// request. Every waiter wakes on the first request. One per process; it lives until the end.
class ConsoleInterrupt {
 public:
  ConsoleInterrupt();
  ConsoleInterrupt(const ConsoleInterrupt&) = delete;
  ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;
  void wait();

 private:
  void* event_;  // the Win32 event
};

// Ends the process at once with `code`: the long-lived objects are still in use by other tasks,
// so nothing is torn down in order.
[[noreturn]] void endProcess(int code);

}  // namespace kestrava
