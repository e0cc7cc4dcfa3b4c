#include "sound/sound_routes.h"

#include <memory>

#include "base/log.h"
#include "session/event_fields.h"
#include "session/senders.h"

namespace kestrava {

using nlohmann::json;

namespace {

json audioStatus(const std::string& accessId, bool enabled, const std::string& error) {
  return json{{"chamadoId", accessId}, {"enabled", enabled}, {"error", error}};
}

void audioSet(const SoundRouteDeps& d, const json& p, SessionContext& session) {
  bool enabled = false;
  std::string error;
  if (fieldFlag(p, "enabled")) {
    // The capture task outlives nothing of the session: the session's end stops it. A weak
    // reference still keeps a late block or failure from reaching a finished session's writer.
    std::weak_ptr<SessionWriter> writer = session.sharedWriter();
    auto send = [writer](std::string_view block) {
      if (auto live = writer.lock()) sendAudioPacket(*live, block);
    };
    // Capture that breaks after it began would leave the console showing sound on.
    auto failed = [writer, id = d.accessId](const Error& e) {
      if (auto live = writer.lock()) (void)live->emitEvent("audio:status", audioStatus(id, false, e.message()));
    };
    if (Status s = d.engine.Start(send, failed); !s) {
      error = s.error().message();
      logf("❌ Falha ao iniciar a captura de som: {}", error);
    } else {
      enabled = true;
      logf("🔊 Som ativado pelo técnico.");
      d.window.ShowAgentNotice("O técnico ativou o som deste computador", true);
    }
  } else {
    d.engine.Stop();
    logf("🔇 Som desativado.");
    d.window.ShowAgentNotice("O som deste computador foi desligado", false);
  }
  session.emit("audio:status", audioStatus(d.accessId, enabled, error));
}

}  // namespace

std::vector<EventRoute> soundRoutes(SoundRouteDeps deps) {
  auto d = std::make_shared<const SoundRouteDeps>(std::move(deps));
  return {
      {"audio:set", Gate::Authorised, RunsOn::ReadLoop,
       [d](const json& p, SessionContext& s) { audioSet(*d, p, s); }},
  };
}

}  // namespace kestrava
