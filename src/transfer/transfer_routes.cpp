/*
 * Handles "file:transfer" events. handleFileTransfer dispatches on the payload's action: LIST,
 * MKDIR and PUSH_CHUNK are answered at once on the read loop, while PULL starts a session task
 * that streams chunks as events. Every answer goes out under the same event name with the access
 * id as chamadoId, and an unknown action gets no answer at all. transferRoutes registers one
 * authorised route whose handler holds the manager by reference, so the manager must outlive the
 * routes.
 */
#include "transfer/transfer_routes.h"

#include "base/log.h"
#include "session/event_fields.h"
#include "session/socketio.h"
#include "transfer/json_numbers.h"

namespace kestrava {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kEvent = "file:transfer";

// Folder items keep their member order, so the answer is written from ordered JSON (its own
// members inserted in ascending order, as every other reply has them).
Status writeOrdered(SessionWriter& writer, const ordered_json& payload) {
  // The frame is the two-element array [event name, payload]; "42" is the Socket.IO text prefix
  // for an event message. The replace handler turns invalid UTF-8, for example in a file name,
  // into replacement characters instead of throwing.
  const ordered_json frame = ordered_json::array({kEvent, payload});
  return writer.writeText("42" + frame.dump(-1, ' ', false, json::error_handler_t::replace));
}

void answerList(FileTransferManager& manager, const std::string& id, const json& p, SessionContext& session) {
  // The listing carries its own path and status; on a refusal the test sees an empty path and no
  // items.
  const FolderListing l = manager.ListDirectory(fieldText(p, "path"));
  ordered_json items = ordered_json::array();
  for (const FileItem& item : l.items) items.push_back(fileItemJson(item));
  ordered_json out;
  out["action"] = "LIST_RESP";
  out["chamadoId"] = id;
  // A successful status converts to true, and the error member is then an empty string.
  out["error"] = l.status ? std::string() : l.status.error().message();
  out["items"] = std::move(items);
  out["path"] = l.path;
  (void)writeOrdered(session.writer(), out);
}

void answerMkdir(FileTransferManager& manager, const std::string& id, const json& p, SessionContext& session) {
  const std::string path = fieldText(p, "path");
  const std::string name = fieldText(p, "name");
  Result<std::string> made = manager.CreateFolder(path, name);
  if (made) logf("📁 Pasta criada: {}", made.value());
  else logf("📁 Falha ao criar pasta: {}", made.error().message());
  // The path and name are echoed as received, not as cleaned, while "created" holds the folder
  // actually made.
  session.emit(kEvent, json{{"action", "MKDIR_RESP"},
                            {"chamadoId", id},
                            {"path", path},
                            {"name", name},
                            {"created", made ? made.value() : std::string()},
                            {"error", made ? std::string() : made.error().message()}});
}

void answerPush(FileTransferManager& manager, const std::string& id, const json& p, SessionContext& session) {
  const std::string fileName = fieldText(p, "fileName");
  const std::optional<std::int64_t> index = integerField(p, "chunkIndex");
  const std::optional<std::int64_t> total = integerField(p, "totalChunks");
  // The answer is built with defaults first, so every outcome, including a rejected one, reports
  // the same members; an index that is not a number reads as 0.
  json out{{"action", "PUSH_PROGRESS"},
           {"chamadoId", id},
           {"fileName", fileName},
           {"chunkIndex", index.value_or(0)},
           {"totalChunks", total.value_or(0)},
           {"complete", false},
           {"error", ""}};
  // Both numbers must parse before the manager sees the chunk, so a bad field writes nothing.
  if (!index || !total) {
    out["error"] = "chunkIndex e totalChunks devem ser números";
  } else if (Result<bool> r = manager.SaveUploadedChunk(fileName, *index, *total, fieldText(p, "dataBase64")); r) {
    // The value is true once this chunk completed the upload.
    out["complete"] = r.value();
  } else {
    out["error"] = r.error().message();
  }
  session.emit(kEvent, out);
}

void startPull(FileTransferManager& manager, const std::string& id, const json& p, SessionContext& session) {
  // The id, path, file name and the manager's pull epoch at this moment are copied into the task.
  // The manager and session are held by reference, so both must outlive the task, which is why the
  // session joins its tasks before it goes away.
  session.startTask([&manager, &session, id, path = fieldText(p, "path"), fileName = fieldText(p, "fileName"),
                     epoch = manager.pullEpoch()](std::stop_token stop) {
    SessionWriter& writer = session.writer();
    // Ends silently: the technician counts the chunks; a refusal or a broken link has no answer.
    (void)manager.ReadFileChunks(
        path,
        [&](std::int64_t index, std::int64_t total, const std::string& base64, const std::string& hash) {
          // The emit status goes back to ReadFileChunks as the callback's result.
          return writer.emitEvent(kEvent, json{{"action", "PULL_CHUNK"},
                                               {"chamadoId", id},
                                               {"fileName", fileName},
                                               {"chunkIndex", index},
                                               {"totalChunks", total},
                                               {"dataBase64", base64},
                                               {"hash", hash}});
        },
        [&] { return stop.stop_requested() || manager.pullEpoch() != epoch; });
  });
}

}  // namespace

void handleFileTransfer(FileTransferManager& manager, const std::string& accessId, const json& payload,
                        SessionContext& session) {
  const std::string action = fieldText(payload, "action");
  // Any other action, or a payload with no readable action such as a JSON array, falls through
  // with no reply.
  if (action == "LIST") answerList(manager, accessId, payload, session);
  else if (action == "MKDIR") answerMkdir(manager, accessId, payload, session);
  else if (action == "PUSH_CHUNK") answerPush(manager, accessId, payload, session);
  else if (action == "PULL") startPull(manager, accessId, payload, session);
}

std::vector<EventRoute> transferRoutes(TransferRouteDeps deps) {
  return {
      {"file:transfer", Gate::Authorised, RunsOn::ReadLoop,
       [&manager = deps.manager, id = deps.accessId](const json& payload, SessionContext& session) {
         handleFileTransfer(manager, id, payload, session);
       }},
  };
}

}  // namespace kestrava
