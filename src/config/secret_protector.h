// Secrets kept at rest protected for the current Windows user (DPAPI in the product): the
// configuration's access ID and unattended password, and the relaunch handoff.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrava {

// Protects bytes so that only the same user can read them back. Errors carry only the system's
// reason; protectSecret/unprotectSecret put it into the message the callers show.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view blob) = 0;
};

// The current user's protector (CryptProtectData, user scope). Windows only.
std::shared_ptr<SecretProtector> CreateUserSecretProtector();

// The protected blob of `text` in standard Base64; an empty text stays empty.
Result<std::string> protectSecret(SecretProtector& protector, std::string_view text);
// Reverses protectSecret. Text that is not Base64, or decodes to nothing, is "segredo local
// inválido".
Result<std::string> unprotectSecret(SecretProtector& protector, std::string_view base64);

}  // namespace kestrava
