// SecurityManager: the one object that decides whether the technician at the other end of the
// signalling session may see and control this computer. It holds the credentials shown on the
// window, the challenge nonce, the outstanding two-factor badge, the unattended password, the
// failure counter that slows down guessing, and the gate flag IsAuthorized.
//
// Thread safety: every operation locks the manager itself (a reader/writer lock) and none calls
// another while holding it, so any task may call any operation. IsAuthorized and
// UnattendedEnabled are written only under the write lock and may be read from any thread
// without it. AccessID and AccessKey never change after construction.
//
// Typical use by the authentication exchange:
//   challenge:  nonce = GenerateChallengeNonce()
//   proof:      d = AuthDelay(); sleep d (lock not held); if VerifyPasswordProof(proof) {
//                 ResetAuthFailures(); if ConsumeUnattended() AuthorizeUnattended(techName);
//                 else b = Generate2FABadge() ... } else NoteAuthFailure();
//   badge pick: if Verify2FABadge(code, color) ResetAuthFailures(); else NoteAuthFailure();
//   session:ended: RevokeAuthorization()
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/agent_config.h"
#include "security/clock.h"
#include "security/config_store.h"
#include "security/crypto.h"

namespace kestrava {

// The outstanding badge. Never sent; only the options are.
struct TwoFABadge {
  int Code = 0;       // 10..99
  std::string Color;  // one of SecurityManager::Colors
  std::chrono::steady_clock::time_point ExpiresAt;  // refused after this moment
};

// One choice offered to the technician; JSON {"code":N,"color":"..."}.
struct BadgeOption {
  int Code = 0;
  std::string Color;
  bool operator==(const BadgeOption&) const = default;
};

// What Generate2FABadge returns: the badge for the window and the three options for the
// technician, already placed (the true pair at a random position).
struct BadgeChallenge {
  int Code = 0;
  std::string Color;
  std::chrono::steady_clock::time_point ExpiresAt;
  std::array<BadgeOption, 3> Options;
};

// The three options as a compact JSON array, keys "code" then "color" in each object.
nlohmann::json BadgeOptionsValue(const std::array<BadgeOption, 3>& options);
std::string BadgeOptionsJSON(const std::array<BadgeOption, 3>& options);

// A consistent snapshot of the unattended state for the window.
struct UnattendedState {
  bool Enabled = false;
  std::string Key;         // the fixed password (shown to the owner); may be kept while off
  std::string LastAccess;  // "dd/mm/yyyy hh:mm — name"; empty until an unattended login
};

// The technician's name as written in texts about an unattended login: the name verbatim, or a
// placeholder when it is empty or only white space.
std::string technicianLabel(std::string_view techName);
inline constexpr const char* kUnnamedTechnician = "(técnico não identificado)";

inline constexpr std::chrono::seconds kBadgeLifetime{30};
inline constexpr std::chrono::seconds kAuthFailureMemory{600};

// A bool that anyone may read atomically and only SecurityManager writes, under its lock.
class GuardedFlag {
 public:
  bool load() const noexcept { return v_.load(); }
  explicit operator bool() const noexcept { return load(); }

 private:
  friend class SecurityManager;
  void store(bool v) noexcept { v_.store(v); }
  std::atomic<bool> v_{false};
};

// Inputs of NewSecurityManager.
struct SecurityManagerOptions {
  std::string id;   // the `id` option or the relaunch handoff; used verbatim when not empty
  std::string key;  // the `key` option or the relaunch handoff; used verbatim when not empty
  // The machine identity in logon-screen mode (its presence is what makes it that mode).
  std::optional<agentConfig> machineIdentity;
  // The per-user configuration as loaded at start; not used with a machine identity.
  agentConfig userConfig;
  // Why loading the per-user configuration failed, if it did: logged, and userConfig used as
  // it stands.
  std::optional<Error> userConfigError;
};

// The manager's collaborators. The store is where a new access ID and the unattended state are
// saved (not used in logon-screen mode except by Enable/DisableUnattended). Null clock or random
// source mean the system ones.
struct SecurityManagerDeps {
  std::shared_ptr<ConfigStore> store;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<RandomSource> random;
};

class SecurityManager {
 public:
  SecurityManager(const SecurityManager&) = delete;
  SecurityManager& operator=(const SecurityManager&) = delete;

  // Fixed for the life of the process.
  const std::string AccessID;   // also the room and every payload's chamadoId
  const std::string AccessKey;  // the one-time password shown on the window
  // The badge colour words, in this order.
  const std::vector<std::string> Colors{"Azul", "Verde", "Laranja", "Roxo"};

  // The gate of every privileged event: set by a correct badge pick or an unattended login,
  // cleared only by RevokeAuthorization.
  GuardedFlag IsAuthorized;
  // Unattended access is on (also in UnattendedInfo, together with the key).
  GuardedFlag UnattendedEnabled;

  // --- challenge and password proof -----------------------------------------------------------

  // A fresh nonce of 16 random bytes as 32 lower-case hex characters; it replaces the previous
  // one, whose proofs stop being accepted.
  std::string GenerateChallengeNonce();

  // Whether the proof is accepted: the unattended password (when on), the one-time password
  // itself, or the lower-case hex HMAC-SHA256 of the current nonce keyed with the one-time
  // password without dashes. Dashes and letter case do not matter for the two passwords; the
  // HMAC text is compared ignoring case only. Always false before the first challenge. Marks the
  // check as unattended (see ConsumeUnattended) when the unattended password matched.
  bool VerifyPasswordProof(std::string_view proof);

  // How long to wait before checking the credential that has just arrived: zero below three
  // failures, then 1, 2, 4, 8 and 16 s. Failures older than 600 s are forgotten here (the
  // counter drops to zero). The caller waits, without any lock held.
  std::chrono::seconds AuthDelay();

  // Counts one failed check (wrong proof, wrong or late badge) and stamps its time.
  void NoteAuthFailure();
  // Back to zero failures after a successful check.
  void ResetAuthFailures();

  // --- two-factor badge -----------------------------------------------------------------------

  // Makes a new outstanding badge valid for 30 s (replacing any other) and returns it with the
  // three options to offer.
  BadgeChallenge Generate2FABadge();

  // Checks a pick against the outstanding badge and discards the badge whatever the outcome.
  // True when it is not past its expiry and the code matches and the colour matches ignoring
  // case (no trimming); then IsAuthorized is set.
  bool Verify2FABadge(int code, std::string_view color);

  // The technician ended the session: clears IsAuthorized and drops any outstanding badge.
  void RevokeAuthorization();

  // Which authorised session this is: changes at every RevokeAuthorization, so a later session
  // that is authorised again has another term.
  std::uint64_t AuthorizationTerm() const;

  // A badge for a technician who joins the session of `term` (a handoff): made, as
  // Generate2FABadge, only while that session is still authorised; nothing otherwise. Checked
  // and made under one hold of the lock, so a session ended meanwhile never gets one.
  std::optional<BadgeChallenge> Generate2FABadgeWhileAuthorized(std::uint64_t term);

  // --- unattended access ----------------------------------------------------------------------

  // Makes a new fixed password, saves the configuration with it and, only if that worked, turns
  // unattended access on. Returns the password, or the save error with nothing changed.
  Result<std::string> EnableUnattended();

  // Saves the configuration with unattended access off and no password and, only if that
  // worked, turns it off in memory and forgets the password.
  Status DisableUnattended();

  // Whether the password check that has just succeeded used the fixed password; clears the mark.
  bool ConsumeUnattended();

  // Opens the gate for an unattended login, drops any outstanding badge, and records the time
  // and the technician's name (verbatim; a placeholder when blank) as the last access.
  void AuthorizeUnattended(std::string_view techName);

  UnattendedState UnattendedInfo() const;

 private:
  friend std::unique_ptr<SecurityManager> NewSecurityManager(SecurityManagerOptions options,
                                                             SecurityManagerDeps deps);
  SecurityManager(std::string accessID, std::string accessKey, bool unattendedEnabled,
                  std::string unattendedKey, SecurityManagerDeps deps);

  BadgeChallenge makeBadgeLocked();  // with the write lock held

  mutable std::shared_mutex mu;
  std::uint64_t authTerm = 0;              // counts the revocations
  std::string CurrentNonce;                // empty until the first challenge
  std::optional<TwoFABadge> Current2FA;    // the badge to pick, if any
  std::string UnattendedKey;               // may be kept while unattended access is off
  std::string LastUnattended;              // empty until an unattended login of this run
  bool pendingUnattended = false;          // the last accepted proof was the fixed password
  int authFailures = 0;
  std::chrono::steady_clock::time_point lastAuthFailure;

  std::shared_ptr<ConfigStore> store_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<RandomSource> random_;
};

// Builds the manager from the options and the saved configuration: the access ID (the option,
// else the stored one, else a new one that is saved at once outside logon-screen mode), the
// one-time password (the option, else the machine identity's key in logon-screen mode, else a
// new one), and the unattended state. Never fails; save problems are logged.
std::unique_ptr<SecurityManager> NewSecurityManager(SecurityManagerOptions options,
                                                   SecurityManagerDeps deps);

}  // namespace kestrava
