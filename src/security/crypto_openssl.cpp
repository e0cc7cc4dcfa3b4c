// OpenSSL (libcrypto) half of crypto.h, for the host build.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

#include "security/crypto.h"
#include "security/crypto_internal.h"

namespace kestrava {

namespace {

// Pops the oldest queued OpenSSL error and formats it; an empty queue yields a fixed text, so
// Fatal always gets a detail.
std::string lastOpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "erro desconhecido";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // A null context or a failed init stops the process, so every constructed Sha256 holds a ready
  // context.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    crypto_internal::Fatal("SHA-256", lastOpenSslError());
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const std::uint8_t> data) {
  // Empty input returns before EVP_DigestUpdate, so the possibly null data pointer of an empty
  // span is never passed.
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    crypto_internal::Fatal("SHA-256", lastOpenSslError());
  }
}

Sha256Digest Sha256::Finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // A reported length other than 32 counts as a failure too.
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) {
    crypto_internal::Fatal("SHA-256", lastOpenSslError());
  }
  return out;
}

Sha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Sha256Digest out{};
  unsigned int len = 0;
  // HMAC() treats a null key as "no key"; an empty key must still be a key of zero bytes.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
  // HMAC takes the key length as an int, so a larger key stops the process here instead of being
  // truncated by the cast.
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), k, static_cast<int>(key.size()), message.data(), message.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    crypto_internal::Fatal("HMAC-SHA256", lastOpenSslError());
  }
  return out;
}

Status SystemRandomSource::Fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so big buffers are filled in chunks of at most INT_MAX bytes.
    std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Error("RAND_bytes falhou: " + lastOpenSslError());
    }
    // Advancing the span past the filled chunk ends the loop once every byte is written.
    out = out.subspan(n);
  }
  return Status::Ok();
}

}  // namespace kestrava
