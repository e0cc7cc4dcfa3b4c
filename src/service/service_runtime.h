// The running service: every five seconds it makes sure an agent serves the console session —
// the user's own agent when someone is logged on, else a window-less agent on the logon screen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kestrava {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// A process the service started: an open handle (0 once it is known to have ended) and its id.
struct ServiceProcess {
  std::uintptr_t handle = 0;
  std::uint32_t pid = 0;
};

// The console session and its user's token (WTSGetActiveConsoleSessionId, WTSQueryUserToken).
class SessionTokens {
 public:
  virtual ~SessionTokens() = default;
  virtual std::uint32_t consoleSession() = 0;
  // The logged-on user's token, or nothing at the logon screen.
  virtual std::optional<std::uintptr_t> userToken(std::uint32_t session) = 0;
  virtual void closeToken(std::uintptr_t token) = 0;
};

// Starts agents and watches the ones started.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The windowed agent, as the token's user on winsta0\Default.
  virtual Result<ServiceProcess> launchUserAgent(std::uintptr_t token) = 0;
  // The logon-screen agent ("-winlogon"), as SYSTEM on winsta0\Winlogon of the session.
  virtual Result<ServiceProcess> launchLogonAgent(std::uint32_t session) = 0;
  // Whether it still runs; when not, the handle is closed and set to 0.
  virtual bool alive(ServiceProcess& process) = 0;
  // Ends it (exit code 0) and closes the handle.
  virtual void terminate(ServiceProcess& process) = 0;
};

struct SnapshotEntry {
  std::uint32_t pid = 0;
  std::string exeName;  // file name only, as the system reports it
};

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;
  virtual std::optional<std::vector<SnapshotEntry>> processes() = 0;
  virtual std::optional<std::uint32_t> sessionOf(std::uint32_t pid) = 0;
  virtual std::uint32_t ownPid() = 0;
  // The running executable's file name; empty when unknown.
  virtual std::string ownExeName() = 0;
};

// The loop's five-second beat.
class ServiceTicker {
 public:
  virtual ~ServiceTicker() = default;
  // Waits one period; false when the stop came first.
  virtual bool waitTick(std::stop_token stop) = 0;
};

class SessionAgentKeeper {
 public:
  SessionAgentKeeper(SessionTokens& sessions, ProcessLauncher& launcher, ProcessSnapshot& snapshot)
      : sessions_(sessions), launcher_(launcher), snapshot_(snapshot) {}

  // One look at the console session. Nothing is started once `stop` is requested: the check is
  // made under the slots' lock, so a stop cannot slip in between it and the launch.
  void ensureAgentForCurrentSession(std::stop_token stop = {});
  bool agentRunningInSession(std::uint32_t session);
  void stopWinlogonHelper();
  // Ticks until the stop.
  void serviceLoop(std::stop_token stop, ServiceTicker& ticker);

 private:
  bool processAlive(std::optional<ServiceProcess>& slot);
  void stopWinlogonHelperLocked();

  SessionTokens& sessions_;
  ProcessLauncher& launcher_;
  ProcessSnapshot& snapshot_;
  std::mutex slotsMutex_;  // guards both slots and every launch that fills one
  std::optional<ServiceProcess> userAgentProcess_;
  std::optional<ServiceProcess> logonAgentProcess_;
};

// The service's life: the loop on a task of its own from start() to stop(). Stop ends the
// logon-screen agent only after the loop has finished, so one launched by a look that was
// already under way does not outlive the service.
class AgentServiceRun {
 public:
  AgentServiceRun(SessionAgentKeeper& keeper, ServiceTicker& ticker)
      : keeper_(keeper), ticker_(ticker) {}
  ~AgentServiceRun() { stop(); }
  void start();
  void stop();  // idempotent

 private:
  SessionAgentKeeper& keeper_;
  ServiceTicker& ticker_;
  std::jthread loop_;
  bool stopped_ = false;
};

}  // namespace kestrava
