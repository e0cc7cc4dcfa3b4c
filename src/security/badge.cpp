// The two-factor badge: one pick per badge, valid for 30 seconds.
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf.h"
#include "security/security_manager.h"

namespace kestrava {

BadgeChallenge SecurityManager::Generate2FABadge() {
  std::unique_lock lock(mu);
  return makeBadgeLocked();
}

std::optional<BadgeChallenge> SecurityManager::Generate2FABadgeWhileAuthorized(std::uint64_t term) {
  std::unique_lock lock(mu);
  if (!IsAuthorized.load() || term != authTerm) return std::nullopt;
  return makeBadgeLocked();
}

std::uint64_t SecurityManager::AuthorizationTerm() const {
  std::shared_lock lock(mu);
  return authTerm;
}

BadgeChallenge SecurityManager::makeBadgeLocked() {
  auto drawCode = [&] { return static_cast<int>(RandomBelow(*random_, 90)) + 10; };
  auto drawColor = [&] {
    return Colors[RandomBelow(*random_, static_cast<std::uint32_t>(Colors.size()))];
  };

  BadgeOption truth{drawCode(), drawColor()};
  const auto expiresAt = clock_->now() + kBadgeLifetime;
  Current2FA = TwoFABadge{truth.Code, truth.Color, expiresAt};

  // Decoys differ from the true pair in code or colour; they may repeat each other.
  std::vector<BadgeOption> made{truth};
  while (made.size() < 3) {
    BadgeOption decoy{drawCode(), drawColor()};
    if (decoy != truth) made.push_back(std::move(decoy));
  }

  const std::uint32_t offset = RandomBelow(*random_, 3);
  BadgeChallenge out{truth.Code, truth.Color, expiresAt, {}};
  for (std::uint32_t j = 0; j < 3; ++j) out.Options[(offset + j) % 3] = made[j];
  return out;
}

bool SecurityManager::Verify2FABadge(int code, std::string_view color) {
  std::unique_lock lock(mu);
  if (!Current2FA) return false;
  const TwoFABadge badge = std::move(*Current2FA);
  Current2FA.reset();  // one pick per badge, right or wrong, in time or late
  if (clock_->now() > badge.ExpiresAt) return false;
  const bool codeMatches = code == badge.Code;
  const bool colorMatches = ConstantTimeEquals(color, badge.Color, /*ignoreCase=*/true);
  if (!(codeMatches && colorMatches)) return false;
  IsAuthorized.store(true);
  return true;
}

nlohmann::json BadgeOptionsValue(const std::array<BadgeOption, 3>& options) {
  // nlohmann's objects keep keys in ascending order, which puts "code" before "color".
  nlohmann::json arr = nlohmann::json::array();
  for (const BadgeOption& o : options) arr.push_back({{"code", o.Code}, {"color", o.Color}});
  return arr;
}

std::string BadgeOptionsJSON(const std::array<BadgeOption, 3>& options) {
  return BadgeOptionsValue(options).dump();
}

}  // namespace kestrava
