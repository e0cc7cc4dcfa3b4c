/*
 * Runs the reconnect loop: each pass shows a connecting status and dials. A failed dial marks the
 * UI offline and waits kRedialAfterFailure. A successful dial registers the connection and runs
 * the session until it returns. Then the connection is unregistered, sound is stopped, the UI goes
 * offline, the link is closed and the loop waits kRedialAfterSession. Stop is checked only between
 * passes, so the sleep hook must return early on a stop request.
 */
#include "session/supervisor.h"

#include "base/log.h"
#include "base/stop_wait.h"

namespace kestrava {

void sleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  (void)sleepForOrStopped(d, stop);
}

void runNetworkSupervisor(const std::string& server, TransportRegisters& registers,
                          AgentWindow& window, const SupervisorHooks& hooks,
                          std::stop_token stop) {
  while (!stop.stop_requested()) {
    window.UpdateUIStatus("● CONECTANDO AO SERVIDOR...");
    logf("Tentando conectar em wss://{}/socket.io/...", server);
    Result<ConnectionPtr> dialed = hooks.dial(server);
    if (!dialed) {
      logf("FALHA DE CONEXAO: {} — nova tentativa em 3s", dialed.error().message());
      SetUIConnectionState(registers, window, false);
      window.UpdateUIStatus("ERRO DE REDE (RECONECTANDO...)");
      hooks.sleep(kRedialAfterFailure, stop);
      continue;
    }
    ConnectionPtr conn = std::move(dialed).value();
    // Registering the connection before the session lets closeActiveConn close it while the
    // session runs.
    registers.setActiveConn(conn);
    logf("Conectado ao Hub de Sinalização do Kestrava.");
    window.UpdateUIStatus("● CONECTANDO AO SERVIDOR...");

    hooks.runSession(conn);

    // Clearing the registration before Close means a later closeActiveConn finds nothing to close.
    registers.setActiveConn(nullptr);
    if (hooks.stopSound) hooks.stopSound();
    SetUIConnectionState(registers, window, false);
    conn->Close();
    logf("Conexão encerrada. Reconectando automaticamente...");
    window.UpdateUIStatus("CONEXÃO PERDIDA (RECONECTANDO...)");
    hooks.sleep(kRedialAfterSession, stop);
  }
}

}  // namespace kestrava
