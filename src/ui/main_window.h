// The customer's window: the AgentWindow that other tasks talk to, and StartUIWindow, which
// builds the real window and runs its message loop on the calling thread.
//
// Thread safety: every AgentWindow operation may be called from any task, before, during and
// after the window's life. Each one writes the window record (WindowRecord, under its lock) and
// then posts a private message that makes the window thread bring the controls in line with the
// record; the badge countdown timer is started and stopped there too. Operations called before
// the window exists are kept in the record and shown when it is created. The dialogs block
// their caller. copyToClipboard, readClipboardText, applyTicketCode and toggleUnattendedFromUI
// belong to the window thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "session/agent_window.h"
#include "ui/window_peers.h"

namespace kestrava {

class MainWindow final : public AgentWindow {
 public:
  explicit MainWindow(WindowPeers peers);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window and runs its message loop on the calling thread; returns when the loop
  // ends. Without an interactive desktop it calls `waitForInterrupt` instead (the console's
  // interrupt request), then `exitCallback`, and returns.
  void StartUIWindow(const std::string& accessID, const std::string& password,
                     std::function<void()> exitCallback, std::function<void()> waitForInterrupt);

  void setStatus(const std::string& text) override;
  void setUIConnectionStateUI(bool online) override;
  void ShowAgentNotice(const std::string& text, bool attention) override;
  void SetUIAdminState(bool elevated) override;
  void SetUIUnattendedState(bool enabled, const std::string& fixedPassword,
                            const std::string& lastAccess) override;
  void Show2FABadge(int code, const std::string& colour,
                    std::chrono::steady_clock::time_point expiresAt) override;
  void Clear2FABadge(const std::string& message) override;
  bool askHandoffConsent(const std::string& technicianName) override;
  void showMessage(const std::string& title, const std::string& text, bool isError) override;
  bool askYesNo(const std::string& title, const std::string& text, bool warning) override;

  // The window's handle (HWND) while it exists, else null; any task may ask.
  void* nativeHandle() const;

  bool copyToClipboard(const std::string& text);
  std::string readClipboardText();
  void applyTicketCode(const std::string& pasted);
  void toggleUnattendedFromUI();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrava
