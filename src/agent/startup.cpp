#include "agent/startup.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "agent/config_store_adapter.h"
#include "agent/host_caps.h"
#include "agent/session_events.h"
#include "agent/version.h"
#include "base/files.h"
#include "base/log.h"
#include "config/agent_config_store.h"
#include "config/data_dir.h"
#include "config/elevation.h"
#include "config/single_instance.h"
#include "input/input_injector.h"
#include "screen/screen_engine.h"
#include "security/credentials.h"
#include "security/security_manager.h"
#include "service/service_platform.h"
#include "session/registers.h"
#include "session/router.h"
#include "session/session.h"
#include "session/supervisor.h"
#include "ui/main_window.h"

namespace kestrava {

namespace {

inline constexpr const char* kAgentLogName = "kestrava-agent.log";

// Modes whose subsystems this build does not have yet are refused plainly rather than run
// half-way.
bool refuseUnavailableMode(const AgentOptions& o) {
  const char* name = nullptr;
  if (o.audiotest) name = "-audiotest";
  if (name == nullptr) return false;
  std::string text = fmt::format("A opção {} ainda não está disponível nesta versão do agente.\n",
                                 name);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return true;
}

// The windowed agent's log: the data folder, else the executable's folder, else TEMP.
void openAgentLog() {
  std::vector<std::string> candidates;
  for (const std::string& dir : {agentDataDir(), executableDir(), envVar("TEMP")}) {
    if (!dir.empty()) candidates.push_back(utf8FromPath(pathFromUtf8(dir) / kAgentLogName));
  }
  openLogFile(candidates, fmt::format("==== Kestrava Agent {} iniciado (log protegido no perfil do "
                                      "usuário) ====",
                                      kAgentVersion));
}

// The owner's unattended switch in the window is the security manager's.
class SecurityUnattendedSwitch final : public UnattendedSwitch {
 public:
  explicit SecurityUnattendedSwitch(SecurityManager& security) : security_(security) {}
  State state() const override {
    const UnattendedState s = security_.UnattendedInfo();
    return {s.Enabled, s.Key, s.LastAccess};
  }
  Result<std::string> enable() override { return security_.EnableUnattended(); }
  Status disable() override { return security_.DisableUnattended(); }

 private:
  SecurityManager& security_;
};

// The windowed agent's process-wide objects, built once in this order and owned here. They live
// until the process ends: the tasks that use them are never joined, so this is never destroyed.
struct WindowedAgent {
  WindowedAgent(const AgentOptions& options, std::optional<agentConfig> machineIdentity)
      : server(options.server),
        machine(machineIdentity.has_value()),
        // The options are validated; the engine takes int and clamps the quality to 1..100.
        fps(static_cast<int>(std::clamp<long long>(options.fps, 1, INT_MAX))),
        security(newSecurity(options, std::move(machineIdentity))),
        screen(NewScreenEngine(fps, static_cast<int>(std::clamp<long long>(options.quality,
                                                                            INT_MIN, INT_MAX)))),
        injector(CreateInputInjector()),
        unattended(*security),
        window(WindowPeers{registers, &unattended, isElevated}),
        router(newSessionRouter(*security)) {
    wireSessionEvents(router, {
                                  .security = *security,
                                  .registers = registers,
                                  .window = window,
                                  .screen = screen.get(),
                                  .injector = injector.get(),
                                  .fps = fps,
                                  .hostFacts = systemHostFacts(),
                                  .authSleep = [](std::chrono::milliseconds d) { sleepFor(d, {}); },
                                  .stopSound = nullptr,
                              });
  }

  static std::unique_ptr<SecurityManager> newSecurity(const AgentOptions& options,
                                                      std::optional<agentConfig> machineIdentity) {
    SecurityManagerOptions o;
    o.id = options.id;
    o.key = options.key;
    o.machineIdentity = std::move(machineIdentity);
    const AgentConfigFiles files = systemAgentConfigFiles();
    o.userConfig = loadAgentConfig(files);
    SecurityManagerDeps deps;
    deps.store = std::make_shared<FileConfigStore>(files);
    return NewSecurityManager(o, deps);
  }

  void runSupervisor() {
    SupervisorHooks hooks;
    hooks.dial = dialSocketIO;
    hooks.runSession = [this](const ConnectionPtr& conn) {
      std::unique_ptr<SessionHandler> session = router.newSession();
      runActiveSession(conn, {security->AccessID, machine}, registers, window, *session);
    };
    hooks.sleep = sleepFor;
    runNetworkSupervisor(server, registers, window, hooks);
  }

  // The customer ended the session from the window (or closed it).
  void endFromWindow() {
    logf("Sessão finalizada pelo usuário.");
    registers.sendSessionEnd("user_ended");
    // The customer's own mouse and keyboard are unblocked here (SetBlockInput(false)) once
    // input blocking exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    endProcess(0);
  }

  const std::string server;
  const bool machine;  // logon-screen mode
  const int fps;
  const std::unique_ptr<SecurityManager> security;
  const std::unique_ptr<ScreenEngine> screen;
  const std::unique_ptr<InputInjector> injector;
  TransportRegisters registers;
  SecurityUnattendedSwitch unattended;
  MainWindow window;
  EventRouter router;
  ConsoleInterrupt interrupt;
};

}  // namespace

int runAgent(const AgentOptions& options) {
  const ServiceHooks serviceHooks{kAgentVersion, isElevated,
                                  [] { return generateFriendlyAccessID(); },
                                  [] { return generateUnattendedKey(); }};
  if (std::optional<int> code = runServiceCommand(
          {options.installService, options.uninstallService, options.setupServiceIdentity,
           options.service},
          serviceHooks)) {
    return *code;
  }
  if (refuseUnavailableMode(options)) return 2;

  std::optional<agentConfig> machineIdentity;
  if (options.winlogon) {
    Result<agentConfig> identity = startLogonScreenMode(kAgentVersion);
    if (!identity) {
      logf("❌ Modo Winlogon sem identidade da máquina: {}", identity.error().message());
      return 0;
    }
    machineIdentity = identity.value();
  } else {
    openAgentLog();
  }
  // Never destroyed: see WindowedAgent.
  WindowedAgent& agent = *new WindowedAgent(options, std::move(machineIdentity));

  if (!agent.machine) acquireSingleInstance();

  logf("=======================");
  logf("Kestrava Next - Motor de Acesso Remoto ({})", kAgentVersion);
  logf("=======================");
  logf("Servidor     : wss://{}", agent.server);
  logf("ID de Acesso : {} (mascarado no log)", maskID(agent.security->AccessID));
  logf("Senha Única  : {}", maskSecret(agent.security->AccessKey));
  logf("Administrador: {} | Não assistido: {}", isElevated(),
       agent.security->UnattendedEnabled.load());
  logf("Monitores    : {} (capturando o índice {})", agent.screen->Monitors().size(),
       agent.screen->ActiveMonitor());
  logf("Taxa / Qual  : {} fps / {}%", options.fps, options.quality);
  logf("Iniciando interface gráfica e conectividade...");

  std::thread([&agent] { agent.runSupervisor(); }).detach();

  // The interrupt watcher: the customer's input is unblocked here (SetBlockInput(false)) once
  // input blocking exists.
  std::thread([&agent] {
    agent.interrupt.wait();
    endProcess(0);
  }).detach();

  if (agent.machine) {
    // Nobody sits at the logon screen: no window; the service ends this process.
    logf("🖥️  Modo Winlogon (identidade da máquina {}, sem janela).",
         maskID(agent.security->AccessID));
    agent.interrupt.wait();
    endProcess(0);
  }

  // The window takes the main thread until its message loop ends. Without a desktop it waits for
  // the same interrupt request as the watcher above: both wake, and whichever ends the process
  // first decides whether the window's session:end goes out.
  agent.window.StartUIWindow(agent.security->AccessID, agent.security->AccessKey,
                             [&agent] { agent.endFromWindow(); },
                             [&agent] { agent.interrupt.wait(); });
  endProcess(0);
}

}  // namespace kestrava
