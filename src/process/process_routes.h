// Process control's part of a session: proc:list and proc:kill, each answered from a task of
// its own so that a slow snapshot never holds up the read loop.
#pragma once

#include <string>
#include <vector>

#include "process/process_table.h"
#include "session/router.h"

namespace kestrava {

struct ProcessRouteDeps {
  ProcessTable& table;
  std::string accessId;
};

std::vector<EventRoute> processRoutes(ProcessRouteDeps deps);

}  // namespace kestrava
