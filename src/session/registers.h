// The transport's process-wide registers through which the window and the live session reach
// each other. Each has its own lock; none is held while another is taken.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "session/websocket.h"
#include "session/agent_window.h"

namespace kestrava {

using SessionEndSender = std::function<void(const std::string& reason)>;

class TransportRegisters {
 public:
  explicit TransportRegisters(AgentWindow& window) : window_(window) {}

  void setActiveConn(ConnectionPtr conn);
  // Drops the live connection's network link; its session's read then fails and the
  // supervisor redials.
  void closeActiveConn();

  void setSessionNotifier(SessionEndSender sender);
  // Sends session:end through the live session, if any; never blocks on the register.
  void sendSessionEnd(const std::string& reason);

  void setTicketCode(const std::string& code);  // stored trimmed and in upper case
  std::string getTicketCode() const;

  // Stores the online flag, then tells the window.
  void SetUIConnectionState(bool online);
  bool isOnline() const { return online_.load() != 0; }

  AgentWindow& window() { return window_; }

 private:
  AgentWindow& window_;
  std::mutex connMu_;
  ConnectionPtr activeConn_;
  std::mutex notifierMu_;
  SessionEndSender notifier_;
  mutable std::shared_mutex ticketMu_;
  std::string ticketCode_;
  std::atomic<int> online_{0};
};

}  // namespace kestrava
