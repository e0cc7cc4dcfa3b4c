// The first transfer protocol's part of a session: "file:transfer" with its actions LIST,
// MKDIR, PULL (a task of its own) and PUSH_CHUNK, answered under the same event name.
#pragma once

#include <string>
#include <vector>

#include "session/router.h"
#include "transfer/transfer_manager.h"

namespace kestrava {

struct TransferRouteDeps {
  FileTransferManager& manager;
  std::string accessId;
};

// file:transfer.
std::vector<EventRoute> transferRoutes(TransferRouteDeps deps);

// Handles one "file:transfer" payload; a PULL is started as a task of `session`.
void handleFileTransfer(FileTransferManager& manager, const std::string& accessId, const nlohmann::json& payload,
                        SessionContext& session);

}  // namespace kestrava
