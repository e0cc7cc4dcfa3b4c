/*
 * Adds Base64 around any SecretProtector and prefixes each failure with the direction that failed,
 * giving callers a single message.
 */
#include "config/secret_protector.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace kestrava {

Result<std::string> protectSecret(SecretProtector& protector, std::string_view text) {
  // An empty secret is stored as empty text without calling the protector.
  if (text.empty()) return std::string();
  Result<std::string> blob = protector.Protect(text);
  if (!blob) return Error(fmt::format("DPAPI (proteger) falhou: {}", blob.error().message()));
  return base64Encode(blob.value());
}

Result<std::string> unprotectSecret(SecretProtector& protector, std::string_view base64) {
  std::optional<std::string> blob = base64Decode(base64);
  // A zero-byte decode is refused here, so Unprotect never sees an empty blob. This means an empty
  // stored string fails to unprotect.
  if (!blob || blob->empty()) return Error("segredo local inválido");
  Result<std::string> plain = protector.Unprotect(*blob);
  if (!plain) return Error(fmt::format("DPAPI (decifrar) falhou: {}", plain.error().message()));
  return std::move(plain).value();
}

}  // namespace kestrava
