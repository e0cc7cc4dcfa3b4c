#include <windows.h>
#include <wincrypt.h>

#include "base/utf.h"
#include "base/win_handle.h"
#include "config/secret_protector.h"

namespace kestrava {

namespace {

// DPAPI allocates its output with LocalAlloc; the caller frees it.
std::string takeBlob(const DATA_BLOB& blob) {
  win::LocalMemory<BYTE> owned(blob.pbData);
  return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

DATA_BLOB inputBlob(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

class UserSecretProtector final : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    DATA_BLOB in = inputBlob(plain);
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
      return Error(SystemErrorText(GetLastError()));
    }
    return takeBlob(out);
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    DATA_BLOB in = inputBlob(blob);
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      return Error(SystemErrorText(GetLastError()));
    }
    return takeBlob(out);
  }
};

}  // namespace

std::shared_ptr<SecretProtector> CreateUserSecretProtector() {
  return std::make_shared<UserSecretProtector>();
}

}  // namespace kestrava
