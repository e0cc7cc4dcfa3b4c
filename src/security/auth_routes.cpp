#include "security/auth_routes.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "base/log.h"
#include "base/time_format.h"
#include "session/event_fields.h"
#include "session/socketio.h"

namespace kestrava {

using nlohmann::json;

namespace {

constexpr const char* kAuthSalt = "kv_mint_7305";

class AuthHandlers {
 public:
  explicit AuthHandlers(AuthRouteDeps deps) : d_(std::move(deps)) {}

  void requestChallenge(const json& p, SessionContext& session) {
    std::string techName = fieldText(p, "techName");
    logf("🔒 Técnico solicitando conexão: {}\n", techName);
    d_.window.UpdateUIStatus(fmt::format("● TÉCNICO {} SOLICITANDO ACESSO", techName));
    std::string nonce = d_.security.GenerateChallengeNonce();
    session.send(fixedMessage(R"(42["auth:challenge",{"chamadoId":%v,"nonce":%v,"salt":%v}])",
                              id(), nonce, kAuthSalt));
  }

  void verifyPassword(const json& p, SessionContext& session) {
    std::string proof = fieldText(p, "authProof");
    std::string techName = fieldText(p, "techName");
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(d_.security.AuthDelay());
    if (delay.count() > 0) {
      logf("⏳ Atraso de segurança de {} antes de validar credencial.", formatDuration(delay));
      d_.sleep(delay);
    }
    if (!d_.security.VerifyPasswordProof(proof)) {
      d_.security.NoteAuthFailure();
      logf("Tentativa de acesso com senha incorreta rejeitada.");
      session.send(fixedMessage(
          R"(42["auth:status",{"chamadoId":%v,"authorized":false,"reason":"Senha de acesso incorreta"}])",
          id()));
      return;
    }
    d_.security.ResetAuthFailures();
    if (d_.security.ConsumeUnattended()) {
      d_.security.AuthorizeUnattended(techName);
      // Each unattended login is shown on the owner's block at once, not only at the next start.
      const UnattendedState info = d_.security.UnattendedInfo();
      d_.window.SetUIUnattendedState(info.Enabled, info.Key, info.LastAccess);
      std::string label = technicianLabel(techName);
      logf("Sessão NÃO ASSISTIDA autorizada (técnico: {})", label);
      d_.window.UpdateUIStatus("● SESSÃO NÃO ASSISTIDA ATIVA");
      d_.window.ShowAgentNotice(fmt::format("Acesso não assistido ativo — técnico: {}", label), true);
      session.emit("auth:status", json{{"authorized", true},
                                       {"chamadoId", id()},
                                       {"reason", "Acesso não assistido autorizado"},
                                       {"unattended", true}});
      if (d_.sendHostCaps) d_.sendHostCaps(session);
      return;
    }
    logf("Senha Única validada com sucesso! Gerando 2FA...");
    BadgeChallenge badge = d_.security.Generate2FABadge();
    d_.window.Show2FABadge(badge.Code, badge.Color, badge.ExpiresAt);
    session.send(fixedMessage(R"(42["auth:2fa_challenge",{"chamadoId":%v,"options":%v}])", id(),
                              BadgeOptionsValue(badge.Options)));
  }

  void verifyBadge(const json& p, SessionContext& session) {
    // Only a JSON number counts; the fraction is dropped.
    int code = 0;
    if (auto it = p.find("selectedCode"); it != p.end() && it->is_number()) {
      double v = it->get<double>();
      if (std::isfinite(v) && std::fabs(v) < 1e9) code = static_cast<int>(std::trunc(v));
    }
    std::string color = fieldText(p, "selectedColor");
    if (d_.security.Verify2FABadge(code, color)) {
      d_.security.ResetAuthFailures();
      logf("DUPLO FATOR APROVADO! Sessão autorizada para controle remoto.");
      d_.window.Clear2FABadge("● SESSÃO AUTORIZADA E CRIPTOGRAFADA");
      d_.window.UpdateUIStatus("● SESSÃO CONECTADA (ALTA VELOCIDADE)");
      session.send(fixedMessage(R"(42["auth:status",{"chamadoId":%v,"authorized":true}])", id()));
      if (d_.sendHostCaps) d_.sendHostCaps(session);
      return;
    }
    d_.security.NoteAuthFailure();
    logf("Falha na verificação de 2FA. Crachá incorreto ou expirado; crachá descartado.");
    d_.window.Clear2FABadge("Falha no 2FA. O crachá foi descartado; conecte novamente.");
    session.send(fixedMessage(
        R"(42["auth:status",{"chamadoId":%v,"authorized":false,"reason":"Crachá 2FA inválido. Cada crachá vale uma tentativa; conecte novamente."}])",
        id()));
  }

  void sessionEnded(const json& p, SessionContext&) {
    std::string reason = fieldText(p, "reason");
    d_.security.RevokeAuthorization();
    if (d_.stopSound) d_.stopSound();
    if (d_.endTransfers) d_.endTransfers();
    d_.window.Clear2FABadge("● SESSÃO ENCERRADA");
    d_.window.UpdateUIStatus("● SESSÃO ENCERRADA PELO TÉCNICO");
    d_.window.ShowAgentNotice("O técnico encerrou a sessão remota.", true);
    logf("Sessão encerrada pelo técnico ({}).", reason);
  }

 private:
  const std::string& id() const { return d_.security.AccessID; }

  AuthRouteDeps d_;
};

}  // namespace

std::vector<EventRoute> authRoutes(AuthRouteDeps deps) {
  auto h = std::make_shared<AuthHandlers>(std::move(deps));
  auto bind = [h](void (AuthHandlers::*fn)(const json&, SessionContext&)) {
    return [h, fn](const json& p, SessionContext& s) { ((*h).*fn)(p, s); };
  };
  return {
      {"auth:request_challenge", Gate::Open, RunsOn::ReadLoop, bind(&AuthHandlers::requestChallenge)},
      {"auth:verify_password", Gate::Open, RunsOn::ReadLoop, bind(&AuthHandlers::verifyPassword)},
      {"auth:2fa_verify", Gate::Open, RunsOn::ReadLoop, bind(&AuthHandlers::verifyBadge)},
      {"session:ended", Gate::Open, RunsOn::ReadLoop, bind(&AuthHandlers::sessionEnded)},
  };
}

}  // namespace kestrava
