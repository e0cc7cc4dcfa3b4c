/*
 * Registers the four clipboard events on the session router and, while a session runs, hooks the
 * window's drop notifier so that dropped files get offered. Each handler reads or writes through
 * Clipboard and answers with a reply event that carries the access id. Files read from the
 * clipboard or dropped on the window are recorded in ClipboardOffer. A later clipboard:file:pull
 * names an entry only by the offer's generation and index, which the offer resolves back to a host
 * path before the download callback runs. The dependencies are moved into one shared const copy
 * that every handler and the drop callback capture.
 */
#include "clipboard/clipboard_routes.h"

#include <memory>

#include "base/log.h"
#include "clipboard/clipboard_text.h"
#include "session/event_fields.h"
#include "session/senders.h"

namespace kestrava {

using nlohmann::json;

namespace {

// Builds a JSON array through nlohmann's conversion for OfferItem, which the tests show as name
// and size.
json itemsJson(const std::vector<OfferItem>& items) {
  json files = json::array();
  for (const OfferItem& item : items) files.push_back(item);
  return files;
}

void clipboardGet(const ClipboardRouteDeps& d, SessionContext& session) {
  // Text and files are read separately. A failed file read counts as an empty list, so the text
  // still goes out, and a failed text read still lets files be offered.
  Result<std::string> text = d.clipboard.readText();
  Result<FileList> files = d.clipboard.readFiles();
  const FileList list = files ? files.value() : FileList{};

  // The text key is always present; it is empty when the read failed, as the busy-clipboard test
  // expects.
  json reply{{"chamadoId", d.accessId}, {"text", text ? text.value() : std::string()}};
  std::size_t offered = 0;
  if (!list.files.empty()) {
    // Only a non-empty list replaces the offer. The snapshot can keep fewer items than the paths
    // it was given (the drop test loses a missing file), so `offered` counts what was kept.
    OfferSnapshot snap = d.offer.offer(list.files, d.clipboard.files());
    offered = snap.items.size();
    reply["gid"] = snap.generation;
    reply["files"] = itemsJson(snap.items);
  }
  if (list.folders > 0) reply["folders"] = list.folders;

  // A text error reaches the reply only when no files came back; with files, the reply carries the
  // offer instead.
  if (list.files.empty()) {
    if (!text) {
      reply["error"] = text.error().message();
      logf("📋 Área de transferência: leitura falhou ({}).", text.error().message());
    } else {
      logf("📋 Área de transferência: leitura entregue ao técnico ({} caracteres).",
           countCodePoints(text.value()));
    }
  }
  // A failed file read is only logged and never shows in the reply.
  if (!files) {
    logf("📋 Área de transferência: leitura de arquivos falhou ({}).", files.error().message());
  } else if (!list.files.empty()) {
    logf("📋 Área de transferência: {} arquivo(s) copiado(s) no cliente ({} pasta(s)).", offered,
         list.folders);
  }
  session.emit("clipboard:get_resp", reply);
}

void clipboardSet(const ClipboardRouteDeps& d, const json& p, SessionContext& session) {
  // A non-string text field reaches writeText as empty and is refused there, as the set test shows
  // with a number.
  const std::string text = fieldText(p, "text");
  const Status s = d.clipboard.writeText(text);
  json reply{{"chamadoId", d.accessId}, {"ok", s.ok()}};
  if (!s) {
    reply["error"] = s.error().message();
    logf("📋 Área de transferência: gravação recusada ({}).", s.error().message());
  } else {
    logf("📋 Área de transferência: texto recebido do técnico ({} caracteres).",
         countCodePoints(text));
  }
  session.emit("clipboard:set_resp", reply);
}

void clipboardFileSet(const ClipboardRouteDeps& d, const json& p, SessionContext& session) {
  Result<HostPath> path = d.clipboard.validateHostFile(fieldText(p, "path"));
  // A validation error is turned into the Status, so a refused path and a refused write share one
  // reply path.
  Status s = path ? d.clipboard.writeFiles({path.value()}) : Status(path.error());
  json reply{{"chamadoId", d.accessId}, {"ok", s.ok()}};
  if (!s) {
    reply["error"] = s.error().message();
    logf("📋 Arquivos: clipboard do cliente recusou a gravação ({}).", s.error().message());
  } else {
    // path.value() is read only when s is ok, which means validation succeeded.
    reply["name"] = utf8FromUtf16(pathBaseName(path.value()));
    logf("📋 Arquivos: 1 arquivo colocado no clipboard do cliente.");
    d.window.ShowAgentNotice(
        "O técnico colocou um arquivo na sua área de transferência. Dê Ctrl+V na pasta desejada.",
        true);
  }
  session.emit("clipboard:file:set_resp", reply);
}

void clipboardFilePull(const ClipboardRouteDeps& d, const json& p, SessionContext& session) {
  const std::string t = fieldText(p, "t");
  // Yields null JSON for an absent key, so offerGeneration and offerIndex always get a value.
  const auto field = [&p](const char* key) {
    auto it = p.find(key);
    return it != p.end() ? *it : json();
  };
  // The path comes from the offer, never from the request. A stale generation or an out-of-range
  // index fails here, for example index 2 of two files, or gid 1 after a newer offer.
  Result<HostPath> path = d.offer.pathAt(offerGeneration(field("gid")), offerIndex(field("index")));
  // The error goes out on the file-transfer control channel with the transfer id `t`, so that the
  // failure can be matched to the transfer that asked for it.
  if (!path) {
    (void)sendFileCtl(session.writer(), json{{"chamadoId", d.accessId},
                                             {"error", path.error().message()},
                                             {"kind", "error"},
                                             {"t", t}});
    return;
  }
  logf("📋 Arquivo copiado no cliente: download solicitado pelo técnico.");
  // With no download callback, a resolved pull ends here without any reply.
  if (d.startDownload) d.startDownload(session, t, path.value());
}

// The drop notifier while a session runs: dropped files become the offer, announced at once.
void offerDroppedFiles(const ClipboardRouteDeps& d, const std::weak_ptr<SessionWriter>& writer,
                       const std::vector<HostPath>& paths) {
  // Checked on every drop because the callback stays installed for the whole session; returning
  // here leaves the current offer untouched.
  if (!d.authorised()) return;
  OfferSnapshot snap = d.offer.offer(paths, d.clipboard.files());
  // An empty snapshot still raised the generation (the drop test sees it go to 2), but nothing is
  // announced.
  if (snap.items.empty()) return;
  // The weak pointer fails once the writer is gone; the offer is still recorded and logged.
  if (auto live = writer.lock()) {
    (void)live->emitEvent("clipboard:file:offer", json{{"chamadoId", d.accessId},
                                                       {"files", itemsJson(snap.items)},
                                                       {"gid", snap.generation},
                                                       {"source", "drop"}});
  }
  logf("📋 Arquivos arrastados para a janela do agente: {} (disponibilizados ao técnico).",
       snap.items.size());
}

}  // namespace

void addClipboardRoutes(EventRouter& router, ClipboardRouteDeps deps) {
  // One shared const copy, so the references and callbacks in deps live as long as any handler or
  // drop callback.
  auto d = std::make_shared<const ClipboardRouteDeps>(std::move(deps));
  // Every route needs authorisation and runs on the read loop.
  router.add({
      {"clipboard:get", Gate::Authorised, RunsOn::ReadLoop,
       [d](const json&, SessionContext& s) { clipboardGet(*d, s); }},
      {"clipboard:set", Gate::Authorised, RunsOn::ReadLoop,
       [d](const json& p, SessionContext& s) { clipboardSet(*d, p, s); }},
      {"clipboard:file:set", Gate::Authorised, RunsOn::ReadLoop,
       [d](const json& p, SessionContext& s) { clipboardFileSet(*d, p, s); }},
      {"clipboard:file:pull", Gate::Authorised, RunsOn::ReadLoop,
       [d](const json& p, SessionContext& s) { clipboardFilePull(*d, p, s); }},
  });
  // Each session start replaces the drop callback. It holds the writer only weakly, so the
  // callback does not keep a finished session's writer alive.
  router.onSessionStart([d](SessionContext& session) {
    d->drops.set([d, writer = std::weak_ptr<SessionWriter>(session.sharedWriter())](
                     const std::vector<HostPath>& paths) { offerDroppedFiles(*d, writer, paths); });
  });
  // Clearing on session end keeps later drops from changing the offer, as the drop test checks.
  router.onSessionEnd([d] { d->drops.set(nullptr); });
}

}  // namespace kestrava
