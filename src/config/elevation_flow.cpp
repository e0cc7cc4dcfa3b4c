/*
 * Asks the customer for consent to an elevated relaunch, guarded by the atomic busy_ flag. start
 * and promptElevation both claim the flag with exchange, so only one request proceeds at a time.
 * start runs the dialogue through spawn, and promptElevation runs it on the caller's thread. run
 * releases the flag on refusal or on a failed relaunch and keeps it after a successful one.
 */
#include "config/elevation_flow.h"

#include "base/log.h"

namespace kestrava {

namespace {

constexpr const char* kQuestionTitle = "Solicitar privilégios de administrador";
constexpr const char* kQuestion =
    "O técnico precisa de privilégios de administrador para atender janelas elevadas (Gerenciador "
    "de Tarefas, painéis de antivírus, etc.).\n\nO Windows vai pedir sua confirmação (UAC). Clique "
    "em Sim para autorizar. Você pode continuar sem isso — o atendimento normal funciona.";

}  // namespace

bool ElevationFlow::start(const LaunchHandoff& handoff) {
  // exchange returns the previous value, so true means another dialogue holds the flag. This
  // request is then dropped without waiting.
  if (busy_.exchange(true)) {
    logf("Solicitação de elevação ignorada: outra já está em andamento.");
    return false;
  }
  // The handoff is captured by copy because the spawned task may outlive the caller's reference.
  d_.spawn([this, handoff] { run(handoff); });
  return true;
}

bool ElevationFlow::promptElevation(const LaunchHandoff& handoff) {
  if (busy_.exchange(true)) {
    logf("Solicitação de elevação ignorada: outra já está em andamento.");
    return false;
  }
  run(handoff);
  return true;
}

void ElevationFlow::run(const LaunchHandoff& handoff) {
  if (!d_.window.askYesNo(kQuestionTitle, kQuestion, /*warning=*/true)) {
    logf("Solicitação de elevação recusada pelo cliente.");
    d_.window.ShowAgentNotice("Elevação recusada. O atendimento continua como usuário padrão.", false);
    // The flag is released before returning so a later request can ask again.
    busy_.store(false);
    return;
  }
  if (Status s = d_.relaunch(handoff); !s) {
    logf("❌ Elevação não concluída: {}", s.error().message());
    d_.window.showMessage("Elevação não concluída",
                          "A confirmação do Windows (UAC) não foi aceita ou o sistema bloqueou a "
                          "elevação.\n\n" + s.error().message(),
                          /*isError=*/true);
    d_.window.ShowAgentNotice("Elevação não concluída. O atendimento segue como usuário padrão.", false);
    busy_.store(false);
    return;
  }
  // The elevated copy runs: the flag stays taken, this agent only waits for its end.
  logf("🛡️  Agente relançado elevado (UAC aceito pelo cliente).");
  d_.window.setStatus("● REINICIANDO COM PRIVILÉGIOS DE ADMINISTRADOR...");
  // busy_ is never reset after this point, so every later start or promptElevation returns false.
  d_.exitAfterRelaunch();
}

// current is called only when the event arrives, so the handoff reflects the session at that
// moment. flow is captured by reference and must outlive the routes. A refused start is logged
// only.
std::vector<EventRoute> elevationRoutes(ElevationFlow& flow, std::function<LaunchHandoff()> current) {
  return {
      {"host:elevate", Gate::Authorised, RunsOn::Task,
       [&flow, current = std::move(current)](const nlohmann::json&, SessionContext&) {
         logf("🛡️  Técnico solicitou elevação administrativa (UAC na ponta).");
         flow.start(current());
       }},
  };
}

}  // namespace kestrava
