// A window for tests: records what it was told, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "session/agent_window.h"

namespace kestrava::testing {

// Records what the window was told, in order.
class RecordingWindow : public AgentWindow {
 public:
  // Each override appends one tag string to events_, so a test can compare the whole sequence of
  // calls with a single vector.
  void setStatus(const std::string& text) override { add("status:" + text); }
  void setUIConnectionStateUI(bool online) override {
    add(online ? "online" : "offline");
  }
  void ShowAgentNotice(const std::string& text, bool attention) override {
    add(std::string(attention ? "notice!:" : "notice:") + text);
  }
  void SetUIAdminState(bool elevated) override { add(elevated ? "admin" : "user"); }
  // Only the enabled flag is recorded; the two text arguments are ignored.
  void SetUIUnattendedState(bool enabled, const std::string&, const std::string&) override {
    add(enabled ? "unattended:on" : "unattended:off");
  }
  // The time point is not recorded, which keeps the events independent of the clock.
  void Show2FABadge(int code, const std::string& colour,
                    std::chrono::steady_clock::time_point) override {
    add("badge:" + std::to_string(code) + ":" + colour);
  }
  void Clear2FABadge(const std::string& statusText) override { add("clearbadge:" + statusText); }
  bool askHandoffConsent(const std::string& name) override {
    add("consent:" + name);
    // The answer is set by the test beforehand; consent:name is logged whatever the answer.
    return consentAnswer;
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool consentAnswer = false;

 private:
  // Locked because the window may be called from another thread than the one reading events().
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace kestrava::testing
