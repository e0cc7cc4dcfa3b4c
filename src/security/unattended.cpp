// Unattended access: a fixed password that replaces the badge when nobody is at the screen.
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/time_format.h"
#include "base/utf.h"
#include "security/credentials.h"
#include "security/security_manager.h"

namespace kestrava {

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
      fmt::format("{} — {}", formatLocalTime(clock_->wallNow(), false), technicianLabel(techName));
}

UnattendedState SecurityManager::UnattendedInfo() const {
  std::shared_lock lock(mu);
  return UnattendedState{UnattendedEnabled.load(), UnattendedKey, LastUnattended};
}

}  // namespace kestrava
