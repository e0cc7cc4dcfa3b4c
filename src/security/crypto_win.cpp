// BCrypt half of crypto.h, for the Windows build.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <climits>
#include <string>

#include <fmt/format.h>

#include "base/win_handle.h"
#include "security/crypto.h"
#include "security/crypto_internal.h"

namespace kestrava {

namespace {

bool succeeded(NTSTATUS st) { return st >= 0; }

std::string ntstatusText(NTSTATUS st) {
  return fmt::format("NTSTATUS 0x{:08X}", static_cast<unsigned long>(st));
}

// An algorithm provider and one hash object on it, closed together.
class HashHandle {
 public:
  // hmacKey is null for a plain hash.
  explicit HashHandle(const std::span<const std::uint8_t>* hmacKey) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                              hmacKey ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!succeeded(st)) crypto_internal::Fatal("BCryptOpenAlgorithmProvider", ntstatusText(st));
    alg_.reset(alg);
    PUCHAR secret = nullptr;
    ULONG secretLen = 0;
    // A zero-byte key is padded to the block size exactly like one zero byte, and a single zero
    // byte is accepted by every provider, whereas an empty secret is not.
    static UCHAR kZero = 0;
    if (hmacKey) {
      if (hmacKey->size() > ULONG_MAX) crypto_internal::Fatal("HMAC-SHA256", "chave grande demais");
      if (hmacKey->empty()) {
        secret = &kZero;
        secretLen = 1;
      } else {
        secret = const_cast<PUCHAR>(hmacKey->data());
        secretLen = static_cast<ULONG>(hmacKey->size());
      }
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    st = BCryptCreateHash(alg_.get(), &hash, nullptr, 0, secret, secretLen, 0);
    if (!succeeded(st)) crypto_internal::Fatal("BCryptCreateHash", ntstatusText(st));
    hash_.reset(hash);
  }
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;

  void Update(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      ULONG n = data.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(data.size());
      NTSTATUS st = BCryptHashData(hash_.get(), const_cast<PUCHAR>(data.data()), n, 0);
      if (!succeeded(st)) crypto_internal::Fatal("BCryptHashData", ntstatusText(st));
      data = data.subspan(n);
    }
  }

  Sha256Digest Finish() {
    Sha256Digest out{};
    NTSTATUS st = BCryptFinishHash(hash_.get(), out.data(), static_cast<ULONG>(out.size()), 0);
    if (!succeeded(st)) crypto_internal::Fatal("BCryptFinishHash", ntstatusText(st));
    return out;
  }

 private:
  // Declared in this order so that the hash goes before its provider.
  win::Algorithm alg_;
  win::Hash hash_;
};

}  // namespace

struct Sha256::Impl {
  HashHandle handle{nullptr};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const std::uint8_t> data) { impl_->handle.Update(data); }

Sha256Digest Sha256::Finish() { return impl_->handle.Finish(); }

Sha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  HashHandle h(&key);
  h.Update(message);
  return h.Finish();
}

Status SystemRandomSource::Fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ULONG n = out.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(out.size());
    NTSTATUS st = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(st)) return Error("BCryptGenRandom falhou: " + ntstatusText(st));
    out = out.subspan(n);
  }
  return Status::Ok();
}

}  // namespace kestrava
