/*
 * Provides the platform-independent half of the crypto interface: one-shot hashing and string
 * overloads that wrap the platform Sha256 and HmacSha256, hex encoding and decoding, a comparison
 * whose time depends only on lengths, and random helpers. Fatal is the single exit for failures.
 * RandomBytesOrDie routes a failed RandomSource::Fill to it, and RandomBelow draws only through
 * RandomBytesOrDie, so a failing source aborts instead of yielding a value.
 */
#include "security/crypto.h"

#include <bit>
#include <cstdlib>

#include "base/log.h"
#include "security/crypto_internal.h"

namespace kestrava {

namespace crypto_internal {

// Logs which call failed with its detail, then aborts; the header declares it noreturn, and
// callers rely on that.
void Fatal(std::string_view what, std::string_view detail) {
  logf("❌ Falha fatal de criptografia ({}): {}", what, detail);
  std::abort();
}

}  // namespace crypto_internal

Sha256Digest Sha256Of(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.Update(data);
  return h.Finish();
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Finish();
}

void Sha256::Update(std::string_view data) {
  // The characters are reinterpreted as raw bytes, with no encoding or terminator added, so the
  // digest equals the byte overload's digest for the same text.
  Update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  return HmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                    std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xAB becomes 'a' then 'b'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> FromHex(std::string_view hex) {
  // An odd count cannot pair into bytes; an empty string passes and yields an empty vector.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

namespace {

// ASCII upper-case letters to lower case without a data-dependent branch.
inline std::uint8_t foldAscii(std::uint8_t c) {
  // c - 'A' wraps to a large unsigned byte for anything below 'A', so only 'A'..'Z' land in 0..25
  // and isUpper is exactly 1 or 0.
  std::uint8_t isUpper = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - 'A') < 26);
  // Bit 5 is 0x20: 'A' (0x41) becomes 'a' (0x61), while every non-letter keeps its value because
  // isUpper is 0.
  return static_cast<std::uint8_t>(c | (isUpper << 5));
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b, bool ignoreCase) {
  if (a.size() != b.size()) return false;
  // The fold mask is all ones or all zeros; it depends on the caller's choice, not on a secret.
  const std::uint8_t foldMask = ignoreCase ? 0xFF : 0x00;
  // Every pair's XOR is ORed in, and volatile forces each store, so the loop is not cut short once
  // a difference appears.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<std::uint8_t>(a[i]), y = static_cast<std::uint8_t>(b[i]);
    // The mask selects the folded byte when it is 0xFF and the original byte when it is 0x00,
    // without a branch.
    x = static_cast<std::uint8_t>((foldAscii(x) & foldMask) | (x & ~foldMask));
    y = static_cast<std::uint8_t>((foldAscii(y) & foldMask) | (y & ~foldMask));
    diff = static_cast<std::uint8_t>(diff | (x ^ y));
  }
  return diff == 0;
}

void RandomBytesOrDie(RandomSource& random, std::span<std::uint8_t> out) {
  Status st = random.Fill(out);
  if (!st.ok()) crypto_internal::Fatal("fonte aleatória do sistema", st.error().message());
}

std::uint32_t RandomBelow(RandomSource& random, std::uint32_t n) {
  if (n <= 1) return 0;
  // For n = 900, n - 1 = 899 needs 10 bits, so 2 bytes are drawn and the first is masked with
  // 0x03, giving 0..1023; draws of 900..1023 are drawn again.
  const int bits = std::bit_width(n - 1);
  const std::size_t bytes = static_cast<std::size_t>((bits + 7) / 8);
  const std::uint8_t topMask = bits % 8 == 0 ? 0xFF : static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
  std::array<std::uint8_t, 4> buf{};
  for (;;) {
    std::span<std::uint8_t> draw(buf.data(), bytes);
    RandomBytesOrDie(random, draw);
    // draw[0] is the most significant byte, because the loop below assembles the value big-endian.
    draw[0] &= topMask;
    std::uint32_t v = 0;
    for (std::uint8_t b : draw) v = v << 8 | b;
    if (v < n) return v;
  }
}

}  // namespace kestrava
