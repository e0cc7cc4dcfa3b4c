/*
 * Connects the session's event router to the second transfer engine. A "file:ctl" payload is
 * decoded with readCtl and dispatched by kind to V2Transfers, and each chunk attachment is passed
 * on together with its decoded header. Every call builds a fresh control sender and task starter
 * from the session, and a download also takes its chunk sender from the session's shared writer.
 */
#include "transfer/v2_routes.h"

#include "base/log.h"
#include "session/senders.h"

namespace kestrava {

using nlohmann::json;

namespace {

SendCtl ctlSender(SessionContext& session) {
  // Captures the object returned by sharedWriter, not the session, so sending holds no reference
  // to the session.
  return [writer = session.sharedWriter()](const json& m) { return sendFileCtl(*writer, m); };
}

StartTask taskStarter(SessionContext& session) {
  // Captures the session by reference, so the starter must not be called after the session is
  // gone.
  return [&session](std::function<void(std::stop_token)> work) { session.startTask(std::move(work)); };
}

void beginDownload(V2Transfers& v2, const std::string& id, SessionContext& session,
                   const std::string& t, const std::string& path, const std::string& name) {
  auto writer = session.sharedWriter();
  v2.beginPull(id, t, path, name, ctlSender(session),
               [writer](const json& meta, std::string_view bytes) {
                 return sendFileChunk(*writer, meta, bytes);
               },
               taskStarter(session));
}

}  // namespace

void startV2Download(V2Transfers& transfers, const std::string& accessId, SessionContext& session,
                     const std::string& t, const std::string& path) {
  logf("⬇️  Transferência (download): {}\n", path);
  // An empty name, the same as a technician's begin that carries none.
  beginDownload(transfers, accessId, session, t, path, "");
}

void addTransferV2Routes(EventRouter& router, V2RouteDeps deps) {
  V2Transfers& v2 = deps.transfers;
  router.add({
      {"file:ctl", Gate::Authorised, RunsOn::ReadLoop,
       [&v2, id = deps.accessId](const json& payload, SessionContext& session) {
         const CtlV2 c = readCtl(payload);
         switch (c.kind) {
           case CtlV2::Kind::BeginPull: {
             logf("⬇️  Transferência (download): {}\n", c.path);
             beginDownload(v2, id, session, c.t, c.path, c.name);
             return;
           }
           case CtlV2::Kind::BeginPush: {
             // A path of only white space is logged as the default folder, but it is still passed
             // to beginPush unchanged.
             const bool blank = c.path.find_first_not_of(" \t\r\n") == std::string::npos;
             logf("⬆️  Transferência (upload): {} ({} bytes) → {}\n", c.name, c.size,
                  blank ? std::string("(pasta padrão do agente)") : c.path);
             v2.beginPush(id, c.t, c.name, c.size, c.h1, c.path, ctlSender(session), taskStarter(session));
             return;
           }
           case CtlV2::Kind::Cancel:
             logf("Transferência cancelada pelo técnico.");
             v2.cancelActive(c.t);
             return;
           case CtlV2::Kind::Ack:
             v2.onAck(c.t, c.i, c.ok);
             return;
           // Unknown kinds are dropped without any reply.
           case CtlV2::Kind::Other:
             return;
         }
       }},
  });
  router.setChunkHandler([&v2](const json& header, std::string attachment, SessionContext& session) {
    v2.onChunk(readChunkMeta(header), attachment, ctlSender(session), taskStarter(session));
  });
}

}  // namespace kestrava
