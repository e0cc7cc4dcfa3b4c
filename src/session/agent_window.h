// What the rest of the agent may change on the customer's window. Every operation is callable
// from any task; implementations hand the change to the window's own thread.
#pragma once

#include <chrono>
#include <string>

namespace kestrava {

class AgentWindow {
 public:
  virtual ~AgentWindow() = default;

  virtual void setStatus(const std::string& text) = 0;
  virtual void setUIConnectionStateUI(bool online) = 0;
  virtual void ShowAgentNotice(const std::string& text, bool attention) = 0;
  virtual void SetUIAdminState(bool elevated) = 0;
  virtual void SetUIUnattendedState(bool enabled, const std::string& fixedPassword,
                                    const std::string& lastAccess) = 0;
  virtual void Show2FABadge(int code, const std::string& colour,
                            std::chrono::steady_clock::time_point expiresAt) = 0;
  virtual void Clear2FABadge(const std::string& statusText) = 0;
  // Blocks until the customer answers; true for Yes.
  virtual bool askHandoffConsent(const std::string& technicianName) = 0;
  // An OK message owned by the window; blocks until dismissed. Nothing where there is no window.
  virtual void showMessage(const std::string& title, const std::string& text, bool isError) {}
  // A Yes/No question owned by the window; blocks until answered. No where there is no window.
  virtual bool askYesNo(const std::string& title, const std::string& text, bool warning) {
    return false;
  }

  void UpdateUIStatus(const std::string& text) { setStatus(text); }
};

// Stands in for the window where there is none (logon-screen mode, or no desktop to create one
// on): nothing is shown, and a question that needs the customer is answered No.
class NoWindow : public AgentWindow {
 public:
  void setStatus(const std::string&) override {}
  void setUIConnectionStateUI(bool) override {}
  void ShowAgentNotice(const std::string&, bool) override {}
  void SetUIAdminState(bool) override {}
  void SetUIUnattendedState(bool, const std::string&, const std::string&) override {}
  void Show2FABadge(int, const std::string&, std::chrono::steady_clock::time_point) override {}
  void Clear2FABadge(const std::string&) override {}
  bool askHandoffConsent(const std::string&) override { return false; }
};

}  // namespace kestrava
