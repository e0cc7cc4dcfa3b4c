// The process as the Windows service, and the service commands with the system's parts.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/environment.h"
#include "base/files.h"
#include "base/log.h"
#include "base/utf.h"
#include "base/win_handle.h"
#include "service/service_log.h"
#include "service/service_paths.h"
#include "service/service_platform.h"

namespace kestrava {

namespace {

// Adapts envVar to the plain function that serviceDataDir and installedExecutablePath take for
// reading the environment.
std::string systemEnv(const char* name) { return envVar(name); }

// With no hooks, the ID and password generators stay empty, so such a store may load but must not
// ensure.
ServiceIdentityStore systemIdentityStore(const ServiceHooks* hooks) {
  ServiceIdentityDeps deps;
  deps.serviceDir = serviceDataDir(systemEnv);
  deps.protector = CreateMachineProtector();
  deps.hardener = CreateAccessHardener();
  if (hooks != nullptr) {
    deps.newAccessId = hooks->newAccessId;
    deps.newFixedPassword = hooks->newFixedPassword;
  }
  return ServiceIdentityStore(std::move(deps));
}

Status enablePrivilege(const wchar_t* name) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
    return Error(SystemErrorText(GetLastError()));
  }
  win::Handle token(raw);
  TOKEN_PRIVILEGES tp{};
  // Exactly one privilege entry, marked enabled; the previous state is not requested.
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
    return Error(SystemErrorText(GetLastError()));
  }
  if (!AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr)) {
    return Error(SystemErrorText(GetLastError()));
  }
  return {};
}

// What ServiceMain needs; the service manager calls it without a context, so the one instance
// of the run is reached through this pointer, set once before the dispatcher starts.
struct ServiceContext {
  std::string agentVersion;
  // Set by serviceMain once registration succeeds; every report goes through it.
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  // Manual-reset event created by runWindowsService; serviceControl sets it and serviceMain waits
  // on it.
  win::Handle stopEvent;
  // Lets a stop and a shutdown that both arrive trigger a single stop.
  std::atomic<bool> stopping{false};
};
// Points at a local of runWindowsService, which stays valid because StartServiceCtrlDispatcherW
// does not return until the service has stopped.
std::atomic<ServiceContext*> g_service{nullptr};

// Only the state and the accepted controls change; while starting or stopping nothing is accepted,
// so the manager sends no stop in between.
void report(ServiceContext& ctx, DWORD state, DWORD accepted = 0) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = NO_ERROR;
  SetServiceStatus(ctx.statusHandle, &st);
}

DWORD WINAPI serviceControl(DWORD control, DWORD, void*, void* context) {
  // The context is the pointer registered in serviceMain.
  auto* ctx = static_cast<ServiceContext*>(context);
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // The first stop or shutdown reports STOP_PENDING and sets the event; later ones do nothing.
    if (!ctx->stopping.exchange(true)) {
      report(*ctx, SERVICE_STOP_PENDING);
      SetEvent(ctx->stopEvent.get());
    }
  }
  // Anything else (pause, interrogate...) changes nothing.
  return NO_ERROR;
}

// Registration comes first because no status can be reported without its handle; the service
// reports RUNNING only after the run has started, and STOPPED only after run.stop() has returned.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  ServiceContext& ctx = *g_service.load();
  ctx.statusHandle =
      RegisterServiceCtrlHandlerExW(Widen(kServiceName).c_str(), serviceControl, &ctx);
  if (ctx.statusHandle == nullptr) return;
  report(ctx, SERVICE_START_PENDING);

  std::shared_ptr<AccessHardener> hardener = CreateAccessHardener();
  // The log path is not needed here; later logf calls go to the sink this sets up.
  initServiceLog(serviceDataDir(systemEnv), *hardener, ctx.agentVersion);
  // Each privilege that cannot be enabled is logged, and startup goes on without it.
  for (const wchar_t* name : {L"SeTcbPrivilege", L"SeAssignPrimaryTokenPrivilege",
                              L"SeIncreaseQuotaPrivilege"}) {
    if (Status s = enablePrivilege(name); !s) {
      logf("⚠️  privilégio {}: {}", Narrow(name), s.error().message());
    }
  }

  std::unique_ptr<SessionTokens> sessions = CreateSessionTokens();
  std::unique_ptr<ProcessLauncher> launcher = CreateProcessLauncher();
  std::unique_ptr<ProcessSnapshot> snapshot = CreateProcessSnapshot();
  std::unique_ptr<ServiceTicker> ticker = CreateFiveSecondTicker();
  // The keeper and the run hold references to the objects above; declared later, they are
  // destroyed first.
  SessionAgentKeeper keeper(*sessions, *launcher, *snapshot);
  AgentServiceRun run(keeper, *ticker);
  run.start();
  report(ctx, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  logf("Serviço em execução.");

  // Blocks until serviceControl sets the stop event.
  WaitForSingleObject(ctx.stopEvent.get(), INFINITE);
  run.stop();
  logf("Serviço parando.");
  report(ctx, SERVICE_STOPPED);
}

Status runWindowsService(const std::string& agentVersion) {
  ServiceContext ctx;
  ctx.agentVersion = agentVersion;
  ctx.stopEvent = win::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Must be stored before the dispatcher starts, since serviceMain reads it at once.
  g_service.store(&ctx);
  std::wstring name = Widen(kServiceName);
  // The table ends with a null entry, and the name must stay alive while the dispatcher runs.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    return Error(fmt::format("não foi possível iniciar como serviço: {}",
                             SystemErrorText(GetLastError())));
  }
  return {};
}

// Flushes after each write so messages show up at once even when output is redirected.
void writeTo(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

// Returns nullopt when no service switch is set, so the caller goes on with its normal run;
// otherwise the result comes from handleServiceCommand.
std::optional<int> runServiceCommand(const ServiceSwitches& switches, const ServiceHooks& hooks) {
  if (!switches.installService && !switches.uninstallService && !switches.setupServiceIdentity &&
      !switches.service) {
    return std::nullopt;
  }
  // Builds a store with the hooks each time, so the generators that ensure needs are set.
  auto ensureIdentity = [&hooks]() { return systemIdentityStore(&hooks).ensure(); };
  TextSink out = [](std::string_view s) { writeTo(stdout, s); };
  TextSink err = [](std::string_view s) { writeTo(stderr, s); };
  ServiceCommandDeps deps;
  // The lambdas capture by reference, which holds because handleServiceCommand runs them before
  // this function returns; each one opens its own service manager, which lives until the command
  // ends.
  deps.install = [&]() {
    std::unique_ptr<ServiceManager> scm = CreateServiceManager();
    InstallDeps d;
    d.elevated = hooks.elevated;
    d.executablePath = serviceExecutablePath;
    // Only the file name of the running executable is kept; the folder comes from
    // installedExecutablePath.
    d.installTarget = [](const std::string& exe) {
      return installedExecutablePath(systemEnv, utf8FromPath(pathFromUtf8(exe).filename()));
    };
    d.copyExecutable = copyExecutableTo;
    d.scm = scm.get();
    d.ensureIdentity = ensureIdentity;
    d.out = out;
    return installWindowsService(d);
  };
  deps.uninstall = [&]() {
    std::unique_ptr<ServiceManager> scm = CreateServiceManager();
    UninstallDeps d;
    d.elevated = hooks.elevated;
    d.scm = scm.get();
    d.now = [] { return std::chrono::steady_clock::now(); };
    d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    d.out = out;
    return uninstallWindowsService(d);
  };
  deps.elevated = hooks.elevated;
  deps.ensureIdentity = ensureIdentity;
  deps.runService = [&]() { return runWindowsService(hooks.agentVersion); };
  deps.out = out;
  deps.err = err;
  return handleServiceCommand(switches, deps);
}

// Only loads, never creates: without the identity made by -install-service this returns load's
// error.
Result<agentConfig> startLogonScreenMode(const std::string& agentVersion) {
  std::shared_ptr<AccessHardener> hardener = CreateAccessHardener();
  initServiceLog(serviceDataDir(systemEnv), *hardener, agentVersion);
  return systemIdentityStore(nullptr).loadOrError();
}

}  // namespace kestrava
