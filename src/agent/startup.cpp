#include "agent/startup.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent/log.h"
#include "config/agent_config_store.h"
#include "config/elevation.h"
#include "config/single_instance.h"
#include "input/input_injector.h"
#include "screen/screen_engine.h"
#include "security/security_manager.h"
#include "session/dispatch.h"
#include "session/registers.h"
#include "session/session.h"
#include "session/streaming.h"
#include "session/supervisor.h"
#include "ui/main_window.h"

namespace kestrava {

namespace {

// Modes whose subsystems this build does not have yet are refused plainly rather than run
// half-way.
bool refuseUnavailableMode(const AgentOptions& o) {
  const char* name = nullptr;
  if (o.installService) name = "-install-service";
  else if (o.uninstallService) name = "-uninstall-service";
  else if (o.setupServiceIdentity) name = "-setup-service-identity";
  else if (o.service) name = "-service";
  else if (o.winlogon) name = "-winlogon";
  else if (o.audiotest) name = "-audiotest";
  if (name == nullptr) return false;
  std::string text = fmt::format("A opção {} ainda não está disponível nesta versão do agente.\n",
                                 name);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return true;
}

}  // namespace

int runAgent(const AgentOptions& options) {
  if (refuseUnavailableMode(options)) return 2;

  initAgentLog();

  SecurityManagerOptions smOptions;
  smOptions.id = options.id;
  smOptions.key = options.key;
  const AgentConfigFiles configFiles = systemAgentConfigFiles();
  smOptions.userConfig = loadAgentConfig(configFiles);
  SecurityManagerDeps smDeps;
  smDeps.store = std::make_shared<FileConfigStore>(configFiles);
  // Process-wide values: built once here and only read by the tasks started below.
  static std::unique_ptr<SecurityManager> security = NewSecurityManager(smOptions, smDeps);
  // The options are validated (1 <= fps <= 120); the engine takes int, and clamps quality to 1..100.
  static const int fps = static_cast<int>(std::min<long long>(options.fps, INT_MAX));
  static std::unique_ptr<ScreenEngine> screen = NewScreenEngine(
      fps, static_cast<int>(std::clamp<long long>(options.quality, INT_MIN, INT_MAX)));
  static std::unique_ptr<InputInjector> injector = CreateInputInjector();
  static const HostFacts hostFacts = systemHostFacts();
  static const std::string server = options.server;
  static MainWindow window(security.get());
  static TransportRegisters registers(window);
  window.attachRegisters(registers);

  acquireSingleInstance();

  logf("=======================");
  logf("Kestrava Next - Motor de Acesso Remoto ({})", kAgentVersion);
  logf("=======================");
  logf("Servidor     : wss://{}", server);
  logf("ID de Acesso : {} (mascarado no log)", maskID(security->AccessID));
  logf("Senha Única  : {}", maskSecret(security->AccessKey));
  logf("Administrador: {} | Não assistido: {}", isElevated(), security->UnattendedEnabled.load());
  logf("Monitores    : {} (capturando o índice {})", screen->Monitors().size(), screen->ActiveMonitor());
  logf("Taxa / Qual  : {} fps / {}%", options.fps, options.quality);
  logf("Iniciando interface gráfica e conectividade...");

  std::thread([] {
    SessionConfig config{security->AccessID, /*machine=*/false};
    SupervisorHooks hooks;
    hooks.dial = dialSocketIO;
    hooks.runSession = [&](const ConnectionPtr& conn) {
      AgentSession session({
          .security = *security,
          .registers = registers,
          .sleep = [](std::chrono::milliseconds d) { sleepFor(d, {}); },
          .sendHostCaps = [](SessionWriter& w) { sendHostCaps(w, *security, *screen, hostFacts); },
          .stopSound = nullptr,
          .screen = screen.get(),
          .input = injector.get(),
          .fps = fps,
      });
      runActiveSession(conn, config, registers, session);
    };
    hooks.sleep = sleepFor;
    runNetworkSupervisor(server, registers, hooks);
  }).detach();

  startInterruptWatcher(nullptr);

  // The window takes the main thread until its message loop ends.
  window.StartUIWindow(security->AccessID, security->AccessKey, [] {
    logf("Sessão finalizada pelo usuário.");
    registers.sendSessionEnd("user_ended");
    // The customer's own mouse and keyboard are unblocked here (SetBlockInput(false)) once
    // input blocking exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::_Exit(0);  // other tasks still use the process-wide objects: no destructors
  });
  return 0;
}

}  // namespace kestrava
