/*
 * Builds the SecurityManager from options and stored configuration, then serves the authentication
 * exchange. GenerateChallengeNonce sets the nonce that VerifyPasswordProof binds HMAC proofs to.
 * AuthDelay, NoteAuthFailure and ResetAuthFailures share a failure counter and timestamp that slow
 * repeated guessing. Each method shown holds the write lock on mu for its whole body.
 */
#include "security/security_manager.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/log.h"
#include "security/credentials.h"

namespace kestrava {

namespace {

// Dashes are formatting only, so "a-b-c-d-2-3-4-9" becomes "abcd2349". A string of dashes becomes
// empty, which callers check before comparing.
std::string withoutDashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// Stands in when no store was given: nothing can be saved, and saying so beats pretending.
class UnavailableConfigStore final : public ConfigStore {
 public:
  // Save always fails, so a generated ID is logged as unsaved but is still used for this run.
  Status Save(const agentConfig&) override {
    return Error("configuração do agente indisponível");
  }
};

}  // namespace

std::unique_ptr<SecurityManager> NewSecurityManager(SecurityManagerOptions options,
                                                   SecurityManagerDeps deps) {
  if (!deps.clock) deps.clock = std::make_shared<SystemClock>();
  if (!deps.random) deps.random = std::make_shared<SystemRandomSource>();
  // Null dependencies are replaced here, so the manager itself never holds a null clock, random
  // source or store.
  if (!deps.store) deps.store = std::make_shared<UnavailableConfigStore>();

  const bool logonScreenMode = options.machineIdentity.has_value();
  agentConfig config;
  if (logonScreenMode) {
    config = *options.machineIdentity;
  } else {
    if (options.userConfigError) {
      logf("⚠️  Configuração local do agente ignorada: {}", options.userConfigError->message());
    }
    config = options.userConfig;
  }

  std::string id = options.id;
  if (id.empty()) id = config.ID;
  if (id.empty()) {
    id = generateFriendlyAccessID(*deps.random);
    if (!logonScreenMode) {
      // The stored unattended flag and key are written along with the new ID, so the save does not
      // turn them off.
      Status saved = deps.store->Save(agentConfig{id, config.UnattendedEnabled, config.UnattendedKey});
      if (!saved) logf("⚠️  Não foi possível gravar o ID fixo da máquina: {}", saved.error().message());
    }
  }

  std::string key = options.key;
  // In logon-screen mode the identity's unattended key doubles as the one-time password when no
  // key option was given.
  if (key.empty() && logonScreenMode) key = options.machineIdentity->UnattendedKey;
  if (key.empty()) key = generateSecurePassword(*deps.random, 8);

  // A flag without a key counts as off. A key without the flag is still passed on and kept.
  const bool unattended = config.UnattendedEnabled && !config.UnattendedKey.empty();
  if (unattended) {
    logf("🔓 Acesso não assistido habilitado para este usuário (ID fixo {}).", maskID(id));
  }
  return std::unique_ptr<SecurityManager>(new SecurityManager(
      std::move(id), std::move(key), unattended, config.UnattendedKey, std::move(deps)));
}

SecurityManager::SecurityManager(std::string accessID, std::string accessKey,
                                 bool unattendedEnabled, std::string unattendedKey,
                                 SecurityManagerDeps deps)
    : AccessID(std::move(accessID)),
      AccessKey(std::move(accessKey)),
      UnattendedKey(std::move(unattendedKey)),
      store_(std::move(deps.store)),
      clock_(std::move(deps.clock)),
      random_(std::move(deps.random)) {
  // GuardedFlag is atomic and not copyable, so it is set in the body rather than in the
  // initializer list.
  UnattendedEnabled.store(unattendedEnabled);
}

std::string SecurityManager::GenerateChallengeNonce() {
  std::unique_lock lock(mu);
  std::array<std::uint8_t, 16> bytes{};
  RandomBytesOrDie(*random_, bytes);
  CurrentNonce = HexLower(bytes);
  return CurrentNonce;
}

bool SecurityManager::VerifyPasswordProof(std::string_view proof) {
  std::unique_lock lock(mu);
  // With no challenge there is no nonce to bind an HMAC to, so every proof is refused.
  if (CurrentNonce.empty()) return false;

  const std::string candidate = withoutDashes(proof);

  if (UnattendedEnabled.load() && !UnattendedKey.empty()) {
    // A key made only of dashes would otherwise match an empty proof.
    const std::string bareFixed = withoutDashes(UnattendedKey);
    if (!bareFixed.empty() && ConstantTimeEquals(candidate, bareFixed, /*ignoreCase=*/true)) {
      pendingUnattended = true;
      return true;
    }
  }

  // Without a password there is nothing to prove: an empty key would accept an empty proof and
  // an HMAC anybody can compute.
  const std::string bare = withoutDashes(AccessKey);
  if (bare.empty()) return false;

  if (ConstantTimeEquals(candidate, bare, /*ignoreCase=*/true)) return true;

  const std::string expected = HexLower(HmacSha256(bare, CurrentNonce));
  // The HMAC is compared with the raw proof, not the dash-stripped candidate, so a dash inside a
  // hex proof makes it fail.
  return ConstantTimeEquals(proof, expected, /*ignoreCase=*/true);
}

std::chrono::seconds SecurityManager::AuthDelay() {
  std::unique_lock lock(mu);
  if (authFailures < 3) return std::chrono::seconds(0);
  // Strictly greater: a last failure exactly 600 s old still counts.
  if (clock_->now() - lastAuthFailure > kAuthFailureMemory) {
    authFailures = 0;
    return std::chrono::seconds(0);
  }
  // The exponent is capped at 4: 3 failures give 1 s, 5 give 4 s, and 7 or more give 16 s.
  return std::chrono::seconds(1 << std::min(authFailures - 3, 4));
}

void SecurityManager::NoteAuthFailure() {
  std::unique_lock lock(mu);
  // Capped so that endless failures cannot overflow the counter.
  if (authFailures < INT_MAX) ++authFailures;
  lastAuthFailure = clock_->now();
}

void SecurityManager::ResetAuthFailures() {
  std::unique_lock lock(mu);
  authFailures = 0;
}

void SecurityManager::RevokeAuthorization() {
  std::unique_lock lock(mu);
  IsAuthorized.store(false);
  Current2FA.reset();
  // A new term tells the ended session apart from any session authorised later.
  ++authTerm;
}

}  // namespace kestrava
