// The transport's process-wide registers through which the window and the live session reach
// each other. Each has its own lock; none is held while another is taken.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "session/agent_window.h"
#include "session/websocket.h"

namespace kestrava {

using SessionEndSender = std::function<void(const std::string& reason)>;

class TransportRegisters {
 public:

  void setActiveConn(ConnectionPtr conn);
  // Drops the live connection's network link; its session's read then fails and the
  // supervisor redials.
  void closeActiveConn();

  void setSessionNotifier(SessionEndSender sender);
  // Sends session:end through the live session, if any; never blocks on the register.
  void sendSessionEnd(const std::string& reason);

  void setTicketCode(const std::string& code);  // stored trimmed and in upper case
  std::string getTicketCode() const;

  void setOnline(bool online) { online_.store(online ? 1 : 0); }
  bool isOnline() const { return online_.load() != 0; }

 private:
  std::mutex connMu_;
  ConnectionPtr activeConn_;
  std::mutex notifierMu_;
  SessionEndSender notifier_;
  mutable std::shared_mutex ticketMu_;
  std::string ticketCode_;
  std::atomic<int> online_{0};
};

// Stores the online flag, then tells the window (whose readers of the flag then see the new value).
void SetUIConnectionState(TransportRegisters& registers, AgentWindow& window, bool online);

}  // namespace kestrava
