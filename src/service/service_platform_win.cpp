/*
 * Implements the service's platform interfaces with Win32 calls: machine-scope DPAPI for
 * protection, security APIs for access lists, the service control manager, WTS session tokens,
 * process creation on a session's desktop, a Toolhelp process list and a five-second ticker. The
 * Create functions return these implementations behind their interfaces. Process and token handles
 * cross the interfaces as uintptr_t. A ServiceProcess handle stays open until alive finds the
 * process exited or terminate ends it; both close the handle and zero it. WindowsServiceManager
 * needs connect before open or create, and one of those before any call that acts on the service.
 */
#include <windows.h>
#include <accctrl.h>
#include <aclapi.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/dpapi.h"
#include "base/files.h"
#include "base/stop_wait.h"
#include "base/utf.h"
#include "base/win_handle.h"
#include "service/service_paths.h"
#include "service/service_platform.h"

namespace kestrava {

namespace {

// Reads GetLastError immediately, so it must be called right after the failing call, before
// another call can overwrite the code.
Error lastError() { return Error(SystemErrorText(GetLastError())); }

// Keeps the numeric code beside the text, so callers such as optionalConfig2 can test for one
// specific error.
ScmResult scmResult(BOOL ok) {
  if (ok) return {};
  const DWORD code = GetLastError();
  return {code, SystemErrorText(code)};
}

Result<std::wstring> modulePath() {
  // Starts at MAX_PATH and doubles the buffer while the result fills it completely. A count equal
  // to the buffer size means the path was truncated, so only a smaller count is final.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError();
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

// Machine scope binds the protected blobs to this computer rather than to one user account.
class DpapiMachineProtector final : public MachineProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    return dpapiProtect(plain, DpapiScope::Machine);
  }
  Result<std::string> Unprotect(std::string_view blob) override {
    return dpapiUnprotect(blob, DpapiScope::Machine);
  }
};

class SecurityApiHardener final : public AccessHardener {
 public:
  Status hardenFolder(const std::string& path) override { return harden(path, true); }
  Status hardenFile(const std::string& path) override { return harden(path, false); }

 private:
  static Status harden(const std::string& path, bool folder) {
    // Each buffer holds the largest possible SID. size is reset before the second call because
    // CreateWellKnownSid writes back the length it used.
    BYTE systemSid[SECURITY_MAX_SID_SIZE], adminsSid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(systemSid);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size)) return lastError();
    size = sizeof(adminsSid);
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &size)) {
      return lastError();
    }
    EXPLICIT_ACCESSW entries[2]{};
    PSID sids[2] = {systemSid, adminsSid};
    for (int i = 0; i < 2; ++i) {
      entries[i].grfAccessPermissions = GENERIC_ALL;
      entries[i].grfAccessMode = SET_ACCESS;
      entries[i].grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
      entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_GROUP;
      entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    // No old list is passed in, so the new list holds only these two entries. The list it
    // allocates is freed by ownedAcl on every later return.
    if (DWORD rc = SetEntriesInAclW(2, entries, nullptr, &acl); rc != ERROR_SUCCESS) {
      return Error(SystemErrorText(rc));
    }
    win::LocalMemory<ACL> ownedAcl(acl);
    std::wstring wide = Widen(path);
    // A folder that a standard user created first would otherwise stay that user's: the owner
    // can always rewrite the list.
    DWORD rc = SetNamedSecurityInfoW(
        wide.data(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        adminsSid, nullptr, acl, nullptr);
    if (rc != ERROR_SUCCESS) return Error(SystemErrorText(rc));
    return {};
  }
};

// Lets ScHandle release service-manager handles with CloseServiceHandle rather than CloseHandle.
struct ScHandleCloser {
  void operator()(SC_HANDLE h) const noexcept { CloseServiceHandle(h); }
};
using ScHandle = win::UniqueHandle<SC_HANDLE, ScHandleCloser>;

// Wine's service manager refuses these optional levels with ERROR_INVALID_LEVEL; the service
// runs the same without them, so that answer is tolerated for these two updates only.
ScmResult optionalConfig2(SC_HANDLE service, DWORD level, void* info) {
  ScmResult r = scmResult(ChangeServiceConfig2W(service, level, info));
  if (r.code == ERROR_INVALID_LEVEL) return {};
  return r;
}

class WindowsServiceManager final : public ServiceManager {
 public:
  ScmResult connect() override {
    // Full access is requested because create, change, start, stop and delete all go through
    // handles opened from this one.
    scm_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    return scmResult(scm_ ? TRUE : FALSE);
  }
  Result<bool> open() override {
    service_.reset(OpenServiceW(scm_.get(), Widen(kServiceName).c_str(), SERVICE_ALL_ACCESS));
    if (service_) return true;
    // A missing service is reported as false rather than as an error, so the caller can choose
    // between create and update.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return lastError();
  }
  ScmResult create(const ServiceSpec& spec) override {
    // Creates an own-process, auto-start service whose start errors are ignored. The null
    // arguments leave group, tag, dependencies, account and password unset, so the service runs as
    // LocalSystem.
    service_.reset(CreateServiceW(scm_.get(), Widen(kServiceName).c_str(),
                                  Widen(spec.displayName).c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_IGNORE, Widen(spec.commandLine).c_str(), nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
    return scmResult(service_ ? TRUE : FALSE);
  }
  ScmResult setDescription(const std::string& description) override {
    std::wstring text = Widen(description);
    SERVICE_DESCRIPTIONW d{text.data()};
    return scmResult(ChangeServiceConfig2W(service_.get(), SERVICE_CONFIG_DESCRIPTION, &d));
  }
  ScmResult update(const ServiceSpec& spec) override {
    // SERVICE_NO_CHANGE keeps the service type. The steps stop at the first failure, so each later
    // setting is applied only after the earlier ones succeeded. The SID type is set to none and
    // delayed start is turned off.
    ScmResult r = scmResult(ChangeServiceConfigW(
        service_.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
        Widen(spec.commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
        Widen(spec.displayName).c_str()));
    if (!r.ok()) return r;
    if (r = setDescription(spec.description); !r.ok()) return r;
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_NONE};
    if (r = optionalConfig2(service_.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid); !r.ok()) return r;
    SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
    return optionalConfig2(service_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
  }
  ScmResult start() override { return scmResult(StartServiceW(service_.get(), 0, nullptr)); }
  ScmResult sendStop() override {
    SERVICE_STATUS st{};
    return scmResult(ControlService(service_.get(), SERVICE_CONTROL_STOP, &st));
  }
  Result<ServiceRunState> query() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(service_.get(), &st)) return lastError();
    // Only the stopped state is told apart; starting, running, paused and pending states all come
    // back as Other.
    return st.dwCurrentState == SERVICE_STOPPED ? ServiceRunState::Stopped : ServiceRunState::Other;
  }
  ScmResult remove() override { return scmResult(DeleteService(service_.get())); }
  // Closes the service handle before the manager handle it was opened from.
  void close() override {
    service_.reset();
    scm_.reset();
  }

 private:
  ScHandle scm_, service_;
};

class WtsSessionTokens final : public SessionTokens {
 public:
  // When no session is attached to the console, the returned id is what the runtime compares with
  // kNoConsoleSession.
  std::uint32_t consoleSession() override { return WTSGetActiveConsoleSessionId(); }
  std::optional<std::uintptr_t> userToken(std::uint32_t session) override {
    HANDLE token = nullptr;
    // Fails when nobody is logged on to the session, which makes the runtime start the
    // logon-screen agent instead. A returned token must be given back through closeToken.
    if (!WTSQueryUserToken(session, &token) || token == nullptr) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(token);
  }
  void closeToken(std::uintptr_t token) override { CloseHandle(reinterpret_cast<HANDLE>(token)); }
};

// Frees the block on every return from launchProcessAsToken, including when process creation
// fails.
struct EnvironmentBlock {
  void* block = nullptr;
  ~EnvironmentBlock() {
    if (block != nullptr) DestroyEnvironmentBlock(block);
  }
};

Result<ServiceProcess> launchProcessAsToken(HANDLE token, const wchar_t* desktop,
                                            std::string_view args) {
  Result<std::wstring> exe = modulePath();
  if (!exe) return exe.error();
  EnvironmentBlock env;
  if (!CreateEnvironmentBlock(&env.block, token, FALSE)) return lastError();
  // The agent is relaunched from this process's own executable, with that executable's folder as
  // the working directory.
  std::wstring commandLine = Widen(agentLaunchCommandLine(Narrow(exe.value()), args));
  std::wstring dir = std::filesystem::path(exe.value()).parent_path().wstring();
  // Copied into a local string because lpDesktop takes a writable pointer.
  std::wstring desk = desktop;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.lpDesktop = desk.data();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(token, exe.value().c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT, env.block, dir.c_str(), &si, &pi)) {
    return lastError();
  }
  // Only the process handle is kept; the returned ServiceProcess holds it until alive or terminate
  // closes it.
  CloseHandle(pi.hThread);
  return ServiceProcess{reinterpret_cast<std::uintptr_t>(pi.hProcess), pi.dwProcessId};
}

class TokenLauncher final : public ProcessLauncher {
 public:
  Result<ServiceProcess> launchUserAgent(std::uintptr_t token) override {
    // The user agent runs with the logged-on user's token on that user's default desktop, with no
    // extra arguments.
    return launchProcessAsToken(reinterpret_cast<HANDLE>(token), L"winsta0\\Default", "");
  }
  // The logon-screen agent runs with a copy of the service's own token, moved into the target
  // session and shown on the Winlogon desktop with -winlogon.
  Result<ServiceProcess> launchLogonAgent(std::uint32_t session) override {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own)) {
      return lastError();
    }
    win::Handle ownToken(own);
    HANDLE dup = nullptr;
    // CreateProcessAsUserW needs a primary token, hence TokenPrimary. Both token handles are
    // closed on every return.
    if (!DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                          &dup)) {
      return lastError();
    }
    win::Handle dupToken(dup);
    DWORD sessionId = session;
    if (!SetTokenInformation(dup, TokenSessionId, &sessionId, sizeof(sessionId))) {
      return Error("definir a sessão do token: " + SystemErrorText(GetLastError()));
    }
    return launchProcessAsToken(dup, L"winsta0\\Winlogon", "-winlogon");
  }
  bool alive(ServiceProcess& p) override {
    HANDLE h = reinterpret_cast<HANDLE>(p.handle);
    // A zero timeout only polls. Once the process has exited, the handle is closed and zeroed, so
    // a later check or terminate will not reuse it.
    if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return true;
    CloseHandle(h);
    p.handle = 0;
    return false;
  }
  void terminate(ServiceProcess& p) override {
    HANDLE h = reinterpret_cast<HANDLE>(p.handle);
    TerminateProcess(h, 0);
    CloseHandle(h);
    p.handle = 0;
  }
};

class ToolhelpSnapshot final : public ProcessSnapshot {
 public:
  std::optional<std::vector<SnapshotEntry>> processes() override {
    win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // Failure may come back as INVALID_HANDLE_VALUE, which is released from the wrapper rather
    // than closed.
    if (!snap || snap.get() == INVALID_HANDLE_VALUE) {
      snap.release();
      return std::nullopt;
    }
    std::vector<SnapshotEntry> out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    // Process32NextW returns false at the end of the list, which ends the loop. If Process32FirstW
    // fails, the result is an empty list, not nullopt.
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
      out.push_back({e.th32ProcessID, Narrow(e.szExeFile)});
    }
    return out;
  }
  std::optional<std::uint32_t> sessionOf(std::uint32_t pid) override {
    DWORD s = 0;
    if (!ProcessIdToSessionId(pid, &s)) return std::nullopt;
    return s;
  }
  std::uint32_t ownPid() override { return GetCurrentProcessId(); }
  std::string ownExeName() override {
    Result<std::wstring> exe = modulePath();
    // On failure the name is empty, which makes agentRunningInSession report that no agent is
    // running.
    if (!exe) return {};
    return Narrow(std::filesystem::path(exe.value()).filename().wstring());
  }
};

class FiveSecondTicker final : public ServiceTicker {
 public:
  bool waitTick(std::stop_token stop) override {
    // Returns false when stop is requested during the wait, which ends serviceLoop.
    return sleepForOrStopped(std::chrono::seconds(5), stop);
  }
};

}  // namespace

std::shared_ptr<MachineProtector> CreateMachineProtector() {
  return std::make_shared<DpapiMachineProtector>();
}
std::shared_ptr<AccessHardener> CreateAccessHardener() {
  return std::make_shared<SecurityApiHardener>();
}
std::unique_ptr<ServiceManager> CreateServiceManager() {
  return std::make_unique<WindowsServiceManager>();
}
std::unique_ptr<SessionTokens> CreateSessionTokens() { return std::make_unique<WtsSessionTokens>(); }
std::unique_ptr<ProcessLauncher> CreateProcessLauncher() { return std::make_unique<TokenLauncher>(); }
std::unique_ptr<ProcessSnapshot> CreateProcessSnapshot() {
  return std::make_unique<ToolhelpSnapshot>();
}
std::unique_ptr<ServiceTicker> CreateFiveSecondTicker() {
  return std::make_unique<FiveSecondTicker>();
}

Result<std::string> serviceExecutablePath() {
  Result<std::wstring> exe = modulePath();
  if (!exe) return exe.error();
  return Narrow(exe.value());
}

Status copyExecutableTo(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  const fs::path src = pathFromUtf8(from), dst = pathFromUtf8(to);
  std::error_code ec;
  // Creates the whole target folder chain before comparing or copying.
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return Error(ec.message());
  // The same bytes already there (a repeated install, while the service runs that very file,
  // which cannot be overwritten then): nothing to do.
  if (fs::exists(dst, ec) && fs::file_size(dst, ec) == fs::file_size(src, ec) && !ec) {
    std::ifstream a(src, std::ios::binary), b(dst, std::ios::binary);
    if (a && b &&
        std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b))) {
      return {};
    }
  }
  // FALSE lets CopyFileW overwrite an existing file whose contents differ.
  if (!CopyFileW(src.wstring().c_str(), dst.wstring().c_str(), FALSE)) return lastError();
  return {};
}

}  // namespace kestrava
