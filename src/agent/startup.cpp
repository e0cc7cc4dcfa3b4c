/*
 * Starts the agent process: it first handles service commands, mode conflicts, logon-screen
 * identity or the user log, the audio self-test and the elevated-relaunch handoff. It then builds
 * one WindowedAgent on the heap and never frees it, because detached threads keep using it until
 * the process exits. The supervisor thread dials connections and runs one session handler per
 * connection through the event router that the constructor wired. An interrupt watcher and either
 * the window or the logon-screen wait hold the main thread. Every path after construction ends
 * through endProcess, after handing mouse and keyboard back to the customer.
 */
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
#include "agent/host_path_rules.h"
#include "agent/session_events.h"
#include "agent/version.h"
#include "base/files.h"
#include "base/log.h"
#include "clipboard/clipboard.h"
#include "clipboard/clipboard_offer.h"
#include "clipboard/clipboard_system.h"
#include "config/agent_config_store.h"
#include "config/data_dir.h"
#include "config/elevation.h"
#include "config/elevation_flow.h"
#include "config/relaunch_handoff.h"
#include "config/single_instance.h"
#include "input/input_block.h"
#include "input/input_blocker.h"
#include "input/input_injector.h"
#include "input/input_thread.h"
#include "process/process_table.h"
#include "screen/screen_engine.h"
#include "security/credentials.h"
#include "security/security_manager.h"
#include "service/service_platform.h"
#include "session/registers.h"
#include "session/router.h"
#include "session/session.h"
#include "session/supervisor.h"
#include "sound/audio_engine.h"
#include "sound/capture_source.h"
#include "sound/self_test.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_paths.h"
#include "transfer/v2_engine.h"
#include "transfer/v2_files.h"
#include "ui/main_window.h"

namespace kestrava {

namespace {

inline constexpr const char* kAgentLogName = "kestrava-agent.log";

// The windowed agent's log: the data folder, else the executable's folder, else TEMP.
void openAgentLog() {
  // Empty directories are skipped; openLogFile gets the rest in order of preference.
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
  // Holds a reference only; the security manager must outlive the switch, as it does inside
  // WindowedAgent.
  explicit SecurityUnattendedSwitch(SecurityManager& security) : security_(security) {}
  State state() const override {
    const UnattendedState s = security_.UnattendedInfo();
    // Copies the three fields the window shows out of one snapshot.
    return {s.Enabled, s.Key, s.LastAccess};
  }
  Result<std::string> enable() override { return security_.EnableUnattended(); }
  Status disable() override { return security_.DisableUnattended(); }

 private:
  SecurityManager& security_;
};

// The second protocol's path rules are the transfer manager's: its sanitising, its destination
// folders (the transfer folder when none is named) and its file names.
V2PathRules v2PathRules(const FileTransferManager& manager) {
  // The lambdas capture the manager by reference, so it must outlive the V2 engine; both are
  // WindowedAgent members.
  return {
      .sanitizePath = [&manager](const std::string& p) { return manager.sanitize(p); },
      .resolveDestDir = [&manager](const std::string& dir) { return manager.resolveDestDir(dir); },
      .sanitizeFileName = [](const std::string& name) { return defuseDeviceName(sanitizeFileName(name)); },
      .join = [](const std::string& folder, const std::string& name) { return joinWindowsPath({folder, name}); },
  };
}

// The windowed agent's process-wide objects, built once in this order and owned here. They live
// until the process ends: the tasks that use them are never joined, so this is never destroyed.
struct WindowedAgent {
  // Members are built in declaration order, not in this list's order. Each initializer uses only
  // members declared above it; for example, inputBlock needs clock, declared just before it.
  // machine reads the optional before it is moved into the security manager.
  WindowedAgent(const AgentOptions& options, std::optional<agentConfig> machineIdentity)
      : server(options.server),
        machine(machineIdentity.has_value()),
        // The options are validated; the engine takes int and clamps the quality to 1..100.
        fps(static_cast<int>(std::clamp<long long>(options.fps, 1, INT_MAX))),
        security(newSecurity(options, std::move(machineIdentity))),
        transfers(NewFileTransferManager()),
        screen(NewScreenEngine(fps, static_cast<int>(std::clamp<long long>(options.quality,
                                                                            INT_MIN, INT_MAX)))),
        injector(CreateInputInjector()),
        sound(std::make_unique<AudioEngine>(CreateLoopbackSource())),
        blocker(CreateInputBlocker()),
        input(*injector, *blocker),
        processes(CreateProcessTable()),
        unattended(*security),
        pathRules(hostPathRules()),
        window(windowPeers()),
        elevation({.window = window,
                   .relaunch = [files = systemLaunchHandoffFiles()](const LaunchHandoff& h) {
                     return relaunchElevated(files, h);
                   },
                   .exitAfterRelaunch = [] { waitForRelaunch(); },
                   .spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); }}),
        inputBlock(input, window, clock),
        transferFiles(newWindowsTransferFiles()),
        transfersV2(std::make_unique<V2Transfers>(V2Deps{
            .files = *transferFiles,
            .paths = v2PathRules(*transfers),
            .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
            .console = [](const std::string& line) {
              // V2 transfer lines go to stdout and are flushed at once, so they appear even when
              // the output is piped.
              std::fputs(line.c_str(), stdout);
              std::fflush(stdout);
            },
        })),
        hostFiles(NewHostFiles()),
        clipboardAccess(NewClipboardAccess([this] { return window.nativeHandle(); }, pathRules)),
        clipboard(*clipboardAccess, *hostFiles, pathRules, options.winlogon),
        router(newSessionRouter(*security)) {
    // The same wiring the tests use, plus every optional peer. logonScreen tells the session
    // events whether the agent is in logon-screen mode.
    wireSessionEvents(router, {
                                  .security = *security,
                                  .registers = registers,
                                  .window = window,
                                  .screen = screen.get(),
                                  .input = &input,
                                  .inputBlock = &inputBlock,
                                  .processes = processes.get(),
                                  .sound = sound.get(),
                                  .transfers = transfers.get(),
                                  .fps = fps,
                                  .hostFacts = hostFacts(),
                                  .authSleep = [](std::chrono::milliseconds d) { sleepFor(d, {}); },
                                  .elevation = &elevation,
                                  .server = server,
                                  .transfersV2 = transfersV2.get(),
                                  .clipboard = &clipboard,
                                  .clipboardOffer = &clipboardOffer,
                                  .drops = &drops,
                                  .logonScreen = machine,
                              });
  }

  // Host facts for the capabilities. The soundActive callback asks the engine at call time, so the
  // capabilities report whether sound is running now.
  HostFacts hostFacts() {
    HostFacts facts = systemHostFacts(transfers->DefaultDir());
    facts.soundActive = [engine = sound.get()] { return engine->Active(); };
    return facts;
  }

  // Reads the ID and key at call time, so an elevation started later carries the credentials then
  // in use.
  LaunchHandoff currentCredentials() const { return {server, security->AccessID, security->AccessKey}; }

  WindowPeers windowPeers() {
    // The window's request to elevate starts the elevation flow with the current credentials;
    // elevation itself is built after the window, and only the callback refers to it.
    WindowPeers peers{registers, &unattended, isElevated,
                      [this] { elevation.start(currentCredentials()); }};
    // A native drop handle is turned into files and a folder flag through the shared path rules.
    peers.readDrop = [this](void* drop) {
      FileList list = hdropPaths(drop, pathRules);
      return WindowPeers::DroppedFiles{std::move(list.files), list.folders};
    };
    peers.notifyDrop = [this](const std::vector<std::u16string>& files) { drops.notify(files); };
    return peers;
  }

  // The per-user configuration is loaded from the same files that the config store later writes
  // back.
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

  // Runs on a detached thread for the life of the process. Each connection gets a fresh session
  // handler, which is destroyed when runActiveSession returns.
  void runSupervisor() {
    SupervisorHooks hooks;
    hooks.dial = dialSocketIO;
    hooks.runSession = [this](const ConnectionPtr& conn) {
      std::unique_ptr<SessionHandler> session = router.newSession();
      runActiveSession(conn, {security->AccessID, machine}, registers, window, *session);
    };
    hooks.sleep = sleepFor;
    hooks.stopSound = [this] { sound->Stop(); };
    runNetworkSupervisor(server, registers, window, hooks);
  }

  // The customer ended the session from the window (or closed it).
  void endFromWindow() {
    logf("Sessão finalizada pelo usuário.");
    registers.sendSessionEnd("user_ended");
    releaseCustomerInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    endProcess(0);
  }

  const std::string server;
  const bool machine;  // logon-screen mode
  const int fps;
  const std::unique_ptr<SecurityManager> security;
  const std::unique_ptr<FileTransferManager> transfers;
  const std::unique_ptr<ScreenEngine> screen;
  // The customer's mouse and keyboard are theirs again: no block, no button held by remote input.
  // Each step waits only a bounded time on the input thread.
  void releaseCustomerInput() {
    inputBlock.SetBlockInput(false);
    input.releaseHeldButtons(kBlockAnswerWait);
  }

  const std::unique_ptr<InputInjector> injector;
  const std::unique_ptr<AudioEngine> sound;
  const std::unique_ptr<InputBlocker> blocker;
  // Takes references to injector and blocker, which are declared above it.
  InputThread input;
  const std::unique_ptr<ProcessTable> processes;
  TransportRegisters registers;
  // Wraps the security manager declared above it.
  SecurityUnattendedSwitch unattended;
  const PathRules pathRules;
  ClipboardOffer clipboardOffer;
  DropNotifier drops;
  // Built from windowPeers(), which reads registers, unattended, pathRules and drops, all declared
  // before it.
  MainWindow window;
  ElevationFlow elevation;
  SteadyClock clock;
  // Needs input, window and clock, all declared before it.
  InputBlock inputBlock;
  const std::unique_ptr<TransferFiles> transferFiles;
  const std::unique_ptr<V2Transfers> transfersV2;
  const std::unique_ptr<HostFiles> hostFiles;
  const std::unique_ptr<ClipboardAccess> clipboardAccess;
  Clipboard clipboard;
  // Wired to every peer in the constructor body, after all other members exist.
  EventRouter router;
  // The single interrupt that both the watcher thread and the main thread wait on.
  ConsoleInterrupt interrupt;
};

}  // namespace

int runAgent(const AgentOptions& given) {
  const ServiceHooks serviceHooks{kAgentVersion, isElevated,
                                  [] { return generateFriendlyAccessID(); },
                                  [] { return generateUnattendedKey(); }};
  // A service command (install, uninstall, identity setup or running as the service) returns its
  // exit code, and nothing else starts.
  if (std::optional<int> code = runServiceCommand(
          {given.installService, given.uninstallService, given.setupServiceIdentity,
           given.service},
          serviceHooks)) {
    return *code;
  }
  // Conflicting mode options are reported on stderr with exit status 2.
  if (std::optional<std::string> conflict = modeConflict(given)) {
    const std::string text = *conflict + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }

  std::optional<agentConfig> machineIdentity;
  // The logon-screen agent needs the machine identity. Without it, the agent logs the reason and
  // exits with 0 instead of running.
  if (given.winlogon) {
    Result<agentConfig> identity = startLogonScreenMode(kAgentVersion);
    if (!identity) {
      logf("❌ Modo Winlogon sem identidade da máquina: {}", identity.error().message());
      return 0;
    }
    machineIdentity = identity.value();
  } else {
    openAgentLog();
  }
  // Runs after the log is open, so the figures are written there.
  if (given.audiotest) {
    // No window, marker or connection: three seconds of capture and the figures in the log.
    AudioEngine engine(CreateLoopbackSource());
    runAudioSelfTest(engine, [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
    return 0;
  }

  // A copy, so that the handoff can replace the server, ID and key.
  AgentOptions options = given;
  // The logon-screen agent keeps the machine identity: no handoff applies to it.
  const LaunchHandoffFiles handoffFiles = systemLaunchHandoffFiles();
  if (options.relaunch) {
    if (std::optional<LaunchHandoff> h = consumeLaunchHandoff(handoffFiles)) {
      // A handoff without a server keeps the command line's rather than dial nowhere.
      if (!h->server.empty()) options.server = h->server;
      options.id = h->id;
      options.key = h->key;
      logf("🛡️  Retomando sessão após relançamento elevado.");
    } else {
      logf("⚠️  -relaunch sem handoff válido; iniciando uma sessão normal.");
    }
  } else if (!machineIdentity) {
    discardLaunchHandoff(handoffFiles);
  }

  // Never destroyed: see WindowedAgent.
  WindowedAgent& agent = *new WindowedAgent(options, std::move(machineIdentity));

  // The logon-screen agent skips the single-instance check.
  if (!agent.machine) acquireSingleInstance();

  logf("=======================");
  logf("Kestrava Next - Motor de Acesso Remoto ({})", kAgentVersion);
  logf("=======================");
  logf("Servidor     : wss://{}", agent.server);
  // The ID and one-time key are written masked, never in full.
  logf("ID de Acesso : {} (mascarado no log)", maskID(agent.security->AccessID));
  logf("Senha Única  : {}", maskSecret(agent.security->AccessKey));
  logf("Administrador: {} | Não assistido: {}", isElevated(),
       agent.security->UnattendedEnabled.load());
  logf("Monitores    : {} (capturando o índice {})", agent.screen->Monitors().size(),
       agent.screen->ActiveMonitor());
  logf("Taxa / Qual  : {} fps / {}%", options.fps, options.quality);
  logf("Iniciando interface gráfica e conectividade...");

  // The input watchdog starts before any session can block input.
  agent.inputBlock.StartInputWatchdog();
  std::thread([&agent] { agent.runSupervisor(); }).detach();

  // The interrupt watcher: the customer gets their input back before the process ends.
  std::thread([&agent] {
    agent.interrupt.wait();
    agent.releaseCustomerInput();
    endProcess(0);
  }).detach();

  // In logon-screen mode, the main thread waits on the same interrupt as the watcher and never
  // reaches the window code.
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
  // Reached when the window's message loop ends; input is handed back before the process exits.
  agent.releaseCustomerInput();
  endProcess(0);
}

}  // namespace kestrava
