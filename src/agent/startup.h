// The start-up sequence after the command line has been parsed.
#pragma once

#include <functional>

#include "agent/options.h"

namespace kestrava {

// Runs the agent in the mode the options choose; returns the process exit status.
int runAgent(const AgentOptions& options);

// Starts the task that waits for a console interrupt, runs `beforeExit` and ends the process.
void startInterruptWatcher(std::function<void()> beforeExit);

}  // namespace kestrava
