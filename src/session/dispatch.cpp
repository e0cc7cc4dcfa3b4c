#include "session/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/log.h"
#include "input/input_events.h"
#include "session/streaming.h"

namespace kestrava {

using nlohmann::json;

namespace {

constexpr std::array kGatedEvents = {
    "session:handoff:request", "host:caps:request", "webrtc:signal",      "block_input:set",
    "host:monitor:set",        "host:elevate",      "audio:set",          "proc:list",
    "proc:kill",               "clipboard:get",     "clipboard:set",      "clipboard:file:set",
    "clipboard:file:pull",     "file:ctl",          "file:transfer",
};

constexpr const char* kAuthSalt = "kv_mint_7305";

// session:end, sent whether or not a technician is authorised; its error is dropped.
void sendSessionEndMessage(SessionWriter& writer, const std::string& id, const std::string& reason) {
  (void)writer.emitEvent("session:end", json{{"chamadoId", id}, {"reason", reason}});
}

}  // namespace

bool isGatedEvent(std::string_view name) {
  for (const char* e : kGatedEvents)
    if (name == e) return true;
  return false;
}

std::string fieldText(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool fieldFlag(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

double fieldNumber(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() ? 0 : toFloat(*it);
}

std::string AgentSession::id() const { return d_.security.AccessID; }

void AgentSession::send(const std::string& text) {
  if (writer_) (void)writer_->writeText(text);  // reply errors are not acted upon
}

void AgentSession::onSessionStart(std::shared_ptr<SessionWriter> writer) {
  writer_ = std::move(writer);
  d_.registers.setSessionNotifier(
      [w = std::weak_ptr<SessionWriter>(writer_), id = id()](const std::string& reason) {
        if (auto writer = w.lock()) sendSessionEndMessage(*writer, id, reason);
      });
  if (d_.screen != nullptr) {
    frameTask_ = std::jthread([&security = d_.security, screen = d_.screen, fps = d_.fps,
                               writer = writer_](std::stop_token stop) {
      runFrameLoop(fps, stop, security, *screen,
                   [&writer](std::string_view packet) { return sendScreenFrame(*writer, packet); });
    });
  }
}

void AgentSession::onSessionEnd() {
  frameTask_.request_stop();
  if (frameTask_.joinable()) frameTask_.join();
  d_.registers.setSessionNotifier(nullptr);
  if (d_.stopSound) d_.stopSound();
}

void AgentSession::onEvent(const IncomingEvent& event) {
  const std::string& name = event.name;
  if (isGatedEvent(name) && !d_.security.IsAuthorized.load()) return;
  if (name == "auth:request_challenge") handleRequestChallenge(event.payload);
  else if (name == "auth:verify_password") handleVerifyPassword(event.payload);
  else if (name == "auth:2fa_verify") handle2FAVerify(event.payload);
  else if (name == "session:ended") handleSessionEnded(event.payload);
  else if (name == "host:caps:request") handleHostCapsRequest();
  else if (name == "webrtc:signal") handleRemoteSignal(event.payload);
  else if (name == "host:monitor:set") handleMonitorSet(event.payload);
}

void AgentSession::onChunk(const json& header, std::string attachment) {
  if (!d_.security.IsAuthorized.load()) return;
  // Uploads are handed to the file transfer once it is part of the session.
}

void AgentSession::handleRequestChallenge(const json& p) {
  std::string techName = fieldText(p, "techName");
  logf("🔒 Técnico solicitando conexão: {}\n", techName);
  d_.registers.window().UpdateUIStatus(fmt::format("● TÉCNICO {} SOLICITANDO ACESSO", techName));
  std::string nonce = d_.security.GenerateChallengeNonce();
  send(fmt::format("42[\"auth:challenge\",{{\"chamadoId\":\"{}\",\"nonce\":\"{}\",\"salt\":\"{}\"}}]",
                   jsonEscape(id()), jsonEscape(nonce), kAuthSalt));
}

void AgentSession::handleVerifyPassword(const json& p) {
  std::string proof = fieldText(p, "authProof");
  std::string techName = fieldText(p, "techName");
  AgentWindow& window = d_.registers.window();
  auto delay = d_.security.AuthDelay();
  if (delay.count() > 0) {
    logf("⏳ Atraso de segurança de {} antes de validar credencial.",
         formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(delay)));
    d_.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
  }
  if (!d_.security.VerifyPasswordProof(proof)) {
    d_.security.NoteAuthFailure();
    logf("Tentativa de acesso com senha incorreta rejeitada.");
    send(fmt::format("42[\"auth:status\",{{\"chamadoId\":\"{}\",\"authorized\":false,\"reason\":"
                     "\"Senha de acesso incorreta\"}}]",
                     jsonEscape(id())));
    return;
  }
  d_.security.ResetAuthFailures();
  if (d_.security.ConsumeUnattended()) {
    d_.security.AuthorizeUnattended(techName);
    std::string label = technicianLabel(techName);
    logf("Sessão NÃO ASSISTIDA autorizada (técnico: {})", label);
    window.UpdateUIStatus("● SESSÃO NÃO ASSISTIDA ATIVA");
    window.ShowAgentNotice(fmt::format("Acesso não assistido ativo — técnico: {}", label), true);
    send(encodeEvent("auth:status", json{{"authorized", true},
                                         {"chamadoId", id()},
                                         {"reason", "Acesso não assistido autorizado"},
                                         {"unattended", true}}));
    handleHostCapsRequest();
    return;
  }
  logf("Senha Única validada com sucesso! Gerando 2FA...");
  BadgeChallenge badge = d_.security.Generate2FABadge();
  window.Show2FABadge(badge.Code, badge.Color, badge.ExpiresAt);
  send(fmt::format("42[\"auth:2fa_challenge\",{{\"chamadoId\":\"{}\",\"options\":{}}}]",
                   jsonEscape(id()), BadgeOptionsJSON(badge.Options)));
}

void AgentSession::handle2FAVerify(const json& p) {
  // Only a JSON number counts; the fraction is dropped.
  int code = 0;
  if (auto it = p.find("selectedCode"); it != p.end() && it->is_number()) {
    double v = it->get<double>();
    if (std::isfinite(v) && std::fabs(v) < 1e9) code = static_cast<int>(std::trunc(v));
  }
  std::string color = fieldText(p, "selectedColor");
  AgentWindow& window = d_.registers.window();
  if (d_.security.Verify2FABadge(code, color)) {
    d_.security.ResetAuthFailures();
    logf("DUPLO FATOR APROVADO! Sessão autorizada para controle remoto.");
    window.Clear2FABadge("● SESSÃO AUTORIZADA E CRIPTOGRAFADA");
    window.UpdateUIStatus("● SESSÃO CONECTADA (ALTA VELOCIDADE)");
    send(fmt::format("42[\"auth:status\",{{\"chamadoId\":\"{}\",\"authorized\":true}}]",
                     jsonEscape(id())));
    handleHostCapsRequest();
    return;
  }
  d_.security.NoteAuthFailure();
  logf("Falha na verificação de 2FA. Crachá incorreto ou expirado; crachá descartado.");
  window.Clear2FABadge("Falha no 2FA. O crachá foi descartado; conecte novamente.");
  send(fmt::format("42[\"auth:status\",{{\"chamadoId\":\"{}\",\"authorized\":false,\"reason\":"
                   "\"Crachá 2FA inválido. Cada crachá vale uma tentativa; conecte novamente.\"}}]",
                   jsonEscape(id())));
}

void AgentSession::handleSessionEnded(const json& p) {
  std::string reason = fieldText(p, "reason");
  d_.security.RevokeAuthorization();
  if (d_.stopSound) d_.stopSound();
  AgentWindow& window = d_.registers.window();
  window.Clear2FABadge("● SESSÃO ENCERRADA");
  window.UpdateUIStatus("● SESSÃO ENCERRADA PELO TÉCNICO");
  window.ShowAgentNotice("O técnico encerrou a sessão remota.", true);
  logf("Sessão encerrada pelo técnico ({}).", reason);
}

void AgentSession::handleHostCapsRequest() {
  if (!d_.security.IsAuthorized.load() || !writer_ || !d_.sendHostCaps) return;
  d_.sendHostCaps(*writer_);
}

void AgentSession::handleRemoteSignal(const json& p) {
  if (fieldText(p, "type") != "remote_input" || d_.screen == nullptr || d_.input == nullptr) return;
  static const json kNoPayload = json::object();
  auto it = p.find("payload");
  const json& payload = it != p.end() && it->is_object() ? *it : kNoPayload;
  handleInputEvent(payload, d_.screen->CurrentBounds(), *d_.input);
}

void AgentSession::handleMonitorSet(const json& p) {
  if (d_.screen == nullptr) return;
  // Whole number; kept inside 64 bits so that any index is refused by name.
  const long long index =
      static_cast<long long>(std::clamp(std::trunc(fieldNumber(p, "index")), -9.0e18, 9.0e18));
  std::string error;
  if (Status s = d_.screen->SetMonitor(index); !s) {
    error = s.error().message();
    logf("❌ Monitor recusado: {}", error);
  } else {
    logf("🖥️  Monitor do host alterado para o índice {}", index);
    AgentWindow& window = d_.registers.window();
    if (index != 0)
      window.ShowAgentNotice(fmt::format("O técnico está visualizando o Monitor {}", index + 1), true);
    else
      window.ShowAgentNotice("O técnico voltou a visualizar o monitor principal", false);
  }
  if (writer_)
    (void)writer_->emitEvent("host:monitor", json{{"chamadoId", id()},
                                                  {"error", error},
                                                  {"index", d_.screen->ActiveMonitor()},
                                                  {"monitors", d_.screen->Monitors()}});
}

}  // namespace kestrava
