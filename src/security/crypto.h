// The few cryptographic primitives the agent needs, behind one small interface: SHA-256,
// HMAC-SHA256 and the operating system's secure random source. BCrypt serves them in the
// Windows build (crypto_win.cpp), OpenSSL's libcrypto in the host build (crypto_openssl.cpp).
//
// Hashing cannot fail on a working system, so the hash calls return plain values; should the
// platform provider ever fail, the process stops (a wrong digest would pass for a right one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrava {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Incremental SHA-256, for data that arrives in pieces (file transfers). Not thread-safe; one
// object per stream. Finish() ends the stream; the object must not be used afterwards.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot SHA-256 of the bytes.
Sha256Digest Sha256Of(std::string_view data);
Sha256Digest Sha256Of(std::span<const std::uint8_t> data);

// HMAC-SHA256 (RFC 2104) of message under key; both taken as raw bytes.
Sha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha256Digest HmacSha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal, high half of each byte first.
std::string HexLower(std::span<const std::uint8_t> bytes);
// Hexadecimal text (either case) back to bytes; nullopt for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view hex);

// Whether a and b hold the same bytes, ASCII letters folded to one case when ignoreCase. The time
// taken depends only on the lengths: every byte pair is examined and no branch depends on the
// contents. Texts of different lengths are unequal (their lengths are not secret here).
bool ConstantTimeEquals(std::string_view a, std::string_view b, bool ignoreCase = false);

// A source of cryptographically secure random bytes. The production one reads the operating
// system's source; tests hand in a scripted one.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out completely, or returns the error that prevented it.
  virtual Status Fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's source (BCryptGenRandom with the system-preferred RNG, or OpenSSL's
// RAND_bytes seeded from the kernel). Stateless and safe to share between threads.
class SystemRandomSource final : public RandomSource {
 public:
  Status Fill(std::span<std::uint8_t> out) override;
};

// A uniform integer in [0, n), n >= 1: the fewest bytes that hold n - 1 are drawn, the unused top
// bits masked off, and draws of n or more thrown away and drawn again, so no value is favoured.
// A random source that fails stops the process: credentials must never fall back to a weak value.
std::uint32_t RandomBelow(RandomSource& random, std::uint32_t n);

// Fills out from the source or stops the process, as RandomBelow.
void RandomBytesOrDie(RandomSource& random, std::span<std::uint8_t> out);

}  // namespace kestrava
