/*
 * Builds the three handoff event routes around one shared HandoffHandlers object. A request,
 * routed as authorised and run as a task, rechecks authorisation, claims the single busy_ slot and
 * passes the consent work to the spawn dependency. That work asks the customer when required,
 * obtains a badge tied to the authorisation term read at request time, and writes the consent and
 * challenge frames through a weak writer. busy_ is cleared after each spawned run, so one question
 * is open at a time. The done and failed events only update the window.
 */
#include "security/handoff_routes.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "base/log.h"
#include "session/event_fields.h"
#include "session/socketio.h"

namespace kestrava {

using nlohmann::json;

namespace {

// Every route lambda shares ownership, and enable_shared_from_this lets the spawned task keep the
// object alive while the question stays open.
class HandoffHandlers : public std::enable_shared_from_this<HandoffHandlers> {
 public:
  explicit HandoffHandlers(HandoffRouteDeps deps) : d_(std::move(deps)) {}

  void request(const json& p, SessionContext& session) {
    // The term is taken before the gate is looked at again: a session that ends from here on
    // has another term, and its badge is refused.
    const std::uint64_t term = d_.security.AuthorizationTerm();
    if (!d_.security.IsAuthorized.load()) return;
    const std::string techName = fieldText(p, "techName");
    bool requireConsent = true;
    // Only a JSON boolean counts; a missing field, a string, a number or null leaves consent
    // required.
    if (auto it = p.find("requireConsent"); it != p.end() && it->is_boolean()) requireConsent = it->get<bool>();

    // A weak reference keeps the task from holding a finished session's writer alive; send drops
    // frames once it is gone.
    std::weak_ptr<SessionWriter> writer = session.sharedWriter();
    // exchange returns the previous value, so while a question is open this request is answered
    // not granted at once and nothing is spawned.
    if (busy_.exchange(true)) {
      logf("Pedido de passagem de atendimento ignorado: outro ainda aguarda resposta.");
      sendConsent(writer, false);
      return;
    }
    d_.spawn([self = shared_from_this(), writer, techName, requireConsent, term] {
      self->runHandoffConsent(writer, techName, requireConsent, term);
      // Cleared only after runHandoffConsent returns, whichever branch it took, so the next
      // request can ask again.
      self->busy_.store(false);
    });
  }

  void done(const json& p, SessionContext&) {
    std::string techName = fieldText(p, "techName");
    // An absent or empty techName falls back to a generic phrase in the notice.
    if (techName.empty()) techName = "o novo técnico";
    d_.window.UpdateUIStatus("● ATENDIMENTO PASSADO AO NOVO TÉCNICO");
    d_.window.ShowAgentNotice(
        fmt::format("Atendimento passado para {}. A sessão continua sem reconectar.", techName), true);
  }

  void failed(const json&, SessionContext&) {
    d_.window.UpdateUIStatus("● VOCÊ CONTINUA NO CONTROLE DESTA SESSÃO");
    d_.window.ShowAgentNotice("A passagem de atendimento não foi concluída; você continua no controle.",
                              true);
  }

 private:
  void runHandoffConsent(const std::weak_ptr<SessionWriter>& writer, const std::string& techName,
                         bool requireConsent, std::uint64_t term) {
    // Checked before any dialog: on the logon screen a request that needs consent is refused
    // unasked, while requireConsent false still goes on to the badge.
    if (requireConsent && !d_.canAskCustomer) {
      sendConsent(writer, false);
      logf("Passagem de atendimento recusada: ninguém na tela de logon para consentir.");
      return;
    }
    // Short-circuit: without requireConsent the dialog is never shown, and the answer counts as
    // yes.
    const bool yes = !requireConsent || d_.window.askHandoffConsent(techName);
    if (!yes) {
      sendConsent(writer, false);
      logf("Passagem de atendimento recusada no cliente.");
      return;
    }
    // The answer may come long after the session ended: a badge then would admit whoever picks
    // it without any password proof.
    std::optional<BadgeChallenge> badge = d_.security.Generate2FABadgeWhileAuthorized(term);
    if (!badge) {
      sendConsent(writer, false);
      logf("Passagem de atendimento não concluída: a sessão já não está autorizada.");
      return;
    }
    // The granted frame goes out before the badge is shown and the challenge is sent, so the
    // server sees the consent first.
    sendConsent(writer, true);
    d_.window.Show2FABadge(badge->Code, badge->Color, badge->ExpiresAt);
    send(writer, fixedMessage(R"(42["auth:2fa_challenge",{"chamadoId":%v,"options":%v}])",
                              d_.security.AccessID, BadgeOptionsValue(badge->Options)));
    logf("Passagem de atendimento autorizada; crachá gerado para o novo técnico.");
  }

  void sendConsent(const std::weak_ptr<SessionWriter>& writer, bool granted) {
    send(writer, fixedMessage(R"(42["session:handoff:consent",{"chamadoId":%v,"granted":%v}])",
                              d_.security.AccessID, granted));
  }

  // Write errors are dropped; a session that is gone gets nothing.
  static void send(const std::weak_ptr<SessionWriter>& writer, const std::string& text) {
    if (auto live = writer.lock()) (void)live->writeText(text);
  }

  HandoffRouteDeps d_;
  std::atomic<bool> busy_{false};
};

}  // namespace

std::vector<EventRoute> handoffRoutes(HandoffRouteDeps deps) {
  auto h = std::make_shared<HandoffHandlers>(std::move(deps));
  return {
      {"session:handoff:request", Gate::Authorised, RunsOn::Task,
       [h](const json& p, SessionContext& s) { h->request(p, s); }},
      {"session:handoff:done", Gate::Open, RunsOn::ReadLoop,
       [h](const json& p, SessionContext& s) { h->done(p, s); }},
      {"session:handoff:failed", Gate::Open, RunsOn::ReadLoop,
       [h](const json& p, SessionContext& s) { h->failed(p, s); }},
  };
}

}  // namespace kestrava
