// The second transfer protocol's events: "file:ctl" and the attachment of "file:chunk".
#pragma once

#include <string>

#include "session/router.h"
#include "transfer/v2_engine.h"

namespace kestrava {

struct V2RouteDeps {
  V2Transfers& transfers;
  std::string accessId;
};

// Registers "file:ctl" and the chunk handler.
void addTransferV2Routes(EventRouter& router, V2RouteDeps deps);

}  // namespace kestrava
