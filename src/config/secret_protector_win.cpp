/*
 * Backs SecretProtector with user-scope DPAPI calls. CreateUserSecretProtector returns a new
 * instance, and the class holds no state of its own.
 */
#include "base/dpapi.h"
#include "config/secret_protector.h"

namespace kestrava {

namespace {

class UserSecretProtector final : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    return dpapiProtect(plain, DpapiScope::User);
  }
  Result<std::string> Unprotect(std::string_view blob) override {
    return dpapiUnprotect(blob, DpapiScope::User);
  }
};

}  // namespace

std::shared_ptr<SecretProtector> CreateUserSecretProtector() {
  return std::make_shared<UserSecretProtector>();
}

}  // namespace kestrava
