/*
 * Keeps an agent running in the active console session. On every tick, SessionAgentKeeper launches
 * the user's agent when someone is logged on, or a logon-screen agent when nobody is.
 * AgentServiceRun drives it from a background thread. Both process slots are guarded by
 * slotsMutex_, so the loop's checks and stop's cleanup never interleave. stop may be called more
 * than once; only the first call ends the thread and then the logon-screen agent.
 */
#include "service/service_runtime.h"

#include <cctype>

#include "base/log.h"

namespace kestrava {

namespace {

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// An empty slot, or one whose handle is already zero, counts as dead without asking the launcher.
bool SessionAgentKeeper::processAlive(std::optional<ServiceProcess>& slot) {
  if (!slot || slot->handle == 0) return false;
  return launcher_.alive(*slot);
}

bool SessionAgentKeeper::agentRunningInSession(std::uint32_t session) {
  // Executable names are compared in lower case. With no own name or no process list it reports no
  // agent, which leads to a launch.
  const std::string name = lowerAscii(snapshot_.ownExeName());
  if (name.empty()) return false;
  std::optional<std::vector<SnapshotEntry>> entries = snapshot_.processes();
  if (!entries) return false;
  const std::uint32_t self = snapshot_.ownPid();
  for (const SnapshotEntry& e : *entries) {
    // The service runs the same executable; where it shares the user's session (Wine) it must
    // not count as the user's agent.
    if (e.pid == self || lowerAscii(e.exeName) != name) continue;
    std::optional<std::uint32_t> s = snapshot_.sessionOf(e.pid);
    if (s && *s == session) return true;
  }
  return false;
}

// The caller must hold slotsMutex_. Only a slot that still has a handle is terminated and emptied.
void SessionAgentKeeper::stopWinlogonHelperLocked() {
  if (logonAgentProcess_ && logonAgentProcess_->handle != 0) {
    launcher_.terminate(*logonAgentProcess_);
    logonAgentProcess_.reset();
  }
}

void SessionAgentKeeper::stopWinlogonHelper() {
  std::lock_guard lock(slotsMutex_);
  stopWinlogonHelperLocked();
}

void SessionAgentKeeper::ensureAgentForCurrentSession(std::stop_token stop) {
  const std::uint32_t session = sessions_.consoleSession();
  if (session == kNoConsoleSession) return;
  // The token is fetched before the lock is taken. With a token, the logon-screen agent is
  // stopped, and a user agent is launched unless the one this service started, or another copy of
  // the executable in that session, is still running.
  std::optional<std::uintptr_t> token = sessions_.userToken(session);

  std::lock_guard lock(slotsMutex_);
  if (token) {
    stopWinlogonHelperLocked();
    if (!stop.stop_requested() && !processAlive(userAgentProcess_) &&
        !agentRunningInSession(session)) {
      Result<ServiceProcess> p = launcher_.launchUserAgent(*token);
      if (!p) {
        logf("⚠️  não foi possível lançar o agente na sessão do usuário: {}", p.error().message());
      } else {
        userAgentProcess_ = p.value();
        logf("Agente do usuário lançado na sessão {} (pid {}).", session, p.value().pid);
      }
    }
    // The token is closed once it was obtained, whether or not a launch happened.
    sessions_.closeToken(*token);
    return;
  }
  // Without a token nobody is logged on, so a logon-screen agent is started for that session
  // unless stop was requested or one is already alive.
  if (stop.stop_requested() || processAlive(logonAgentProcess_)) return;
  Result<ServiceProcess> p = launcher_.launchLogonAgent(session);
  if (!p) {
    logf("⚠️  não foi possível lançar o agente da tela de login: {}", p.error().message());
    return;
  }
  logonAgentProcess_ = p.value();
  logf("Agente da tela de login lançado na sessão {} (pid {}).", session, p.value().pid);
}

// The first check happens only after the first tick, not at start.
void SessionAgentKeeper::serviceLoop(std::stop_token stop, ServiceTicker& ticker) {
  while (ticker.waitTick(stop)) ensureAgentForCurrentSession(stop);
}

void AgentServiceRun::start() {
  // The jthread passes in its own stop token, which stop requests.
  loop_ = std::jthread([this](std::stop_token stop) { keeper_.serviceLoop(stop, ticker_); });
}

void AgentServiceRun::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Joining before stopping the logon-screen agent means no later tick can relaunch it after it
  // has been terminated.
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  keeper_.stopWinlogonHelper();
}

}  // namespace kestrava
