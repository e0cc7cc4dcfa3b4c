// Unattended access: a fixed password that replaces the badge when nobody is at the screen.
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/utf.h"
#include "security/credentials.h"
#include "security/security_manager.h"

namespace kestrava {

namespace {

std::string localDayAndMinute(std::chrono::system_clock::time_point t) {
  std::tm tm = localTimeOf(t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

}  // namespace

std::string technicianLabel(std::string_view techName) {
  if (TrimSpace(techName).empty()) return kUnnamedTechnician;
  return std::string(techName);
}

Result<std::string> SecurityManager::EnableUnattended() {
  // AccessID never changes, so it is read without the lock; the file is written with no lock
  // held so that a slow disk does not stall the session's checks.
  std::string key = generateUnattendedKey(*random_);
  Status saved = store_->Save(agentConfig{AccessID, true, key});
  if (!saved) return saved.error();
  std::unique_lock lock(mu);
  UnattendedKey = key;
  UnattendedEnabled.store(true);
  pendingUnattended = false;
  return key;
}

Status SecurityManager::DisableUnattended() {
  Status saved = store_->Save(agentConfig{AccessID, false, ""});
  if (!saved) return saved;
  std::unique_lock lock(mu);
  UnattendedEnabled.store(false);
  UnattendedKey.clear();
  pendingUnattended = false;
  return Status::Ok();
}

bool SecurityManager::ConsumeUnattended() {
  std::unique_lock lock(mu);
  bool taken = pendingUnattended;
  pendingUnattended = false;
  return taken;
}

void SecurityManager::AuthorizeUnattended(std::string_view techName) {
  std::unique_lock lock(mu);
  IsAuthorized.store(true);
  Current2FA.reset();
  LastUnattended =
      fmt::format("{} — {}", localDayAndMinute(clock_->wallNow()), technicianLabel(techName));
}

UnattendedState SecurityManager::UnattendedInfo() const {
  std::shared_lock lock(mu);
  return UnattendedState{UnattendedEnabled.load(), UnattendedKey, LastUnattended};
}

}  // namespace kestrava
