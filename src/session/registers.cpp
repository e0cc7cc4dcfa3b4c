/*
 * Each register takes its own lock only to swap or copy its value, then acts outside it: the
 * connection is closed and the notifier called with no lock held, so a notifier may set the
 * register again.
 */
#include "session/registers.h"

#include "base/utf.h"

namespace kestrava {

void TransportRegisters::setActiveConn(ConnectionPtr conn) {
  std::lock_guard lock(connMu_);
  activeConn_ = std::move(conn);
}

void TransportRegisters::closeActiveConn() {
  ConnectionPtr conn;
  {
    std::lock_guard lock(connMu_);
    // Moving out empties the register, so a second call finds nothing and closes nothing.
    conn = std::move(activeConn_);
    activeConn_.reset();
  }
  if (conn) conn->Close();
}

void TransportRegisters::setSessionNotifier(SessionEndSender sender) {
  std::lock_guard lock(notifierMu_);
  notifier_ = std::move(sender);
}

void TransportRegisters::sendSessionEnd(const std::string& reason) {
  SessionEndSender sender;
  {
    std::lock_guard lock(notifierMu_);
    sender = notifier_;
  }
  if (sender) sender(reason);
}

void TransportRegisters::setTicketCode(const std::string& code) {
  // Normalised before the lock, so the writer lock is held only for the assignment.
  std::string normalised = ToUpperAscii(TrimSpace(code));
  std::unique_lock lock(ticketMu_);
  ticketCode_ = std::move(normalised);
}

std::string TransportRegisters::getTicketCode() const {
  std::shared_lock lock(ticketMu_);
  return ticketCode_;
}

void SetUIConnectionState(TransportRegisters& registers, AgentWindow& window, bool online) {
  registers.setOnline(online);
  window.setUIConnectionStateUI(online);
}

}  // namespace kestrava
