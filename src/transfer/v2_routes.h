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

// Starts the download of `path` as transfer `t` of this session, as a technician's "begin"
// would (the clipboard's offered files go this way); the file keeps its own name.
void startV2Download(V2Transfers& transfers, const std::string& accessId, SessionContext& session,
                     const std::string& t, const std::string& path);

}  // namespace kestrava
