/*
 * Builds the customer-facing credentials from uniform draws below a bound. Access IDs are three
 * groups of 100..999, passwords are made of alphabet indices, and the unattended key is a
 * 16-character password split into four dashed groups. Each overload without a source draws from a
 * fresh SystemRandomSource.
 */
#include "security/credentials.h"

#include <fmt/format.h>

namespace kestrava {

std::string generateFriendlyAccessID(RandomSource& random) {
  unsigned a = RandomBelow(random, 900) + 100;
  unsigned b = RandomBelow(random, 900) + 100;
  unsigned c = RandomBelow(random, 900) + 100;
  return fmt::format("{:03d}-{:03d}-{:03d}", a, b, c);
}

std::string generateFriendlyAccessID() {
  SystemRandomSource random;
  return generateFriendlyAccessID(random);
}

std::string generateSecurePassword(RandomSource& random, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.push_back(kPasswordAlphabet[RandomBelow(random, static_cast<std::uint32_t>(kPasswordAlphabet.size()))]);
  }
  // Only length 8 gets the dash, so "abcdefgh" becomes "abcd-efgh". Length 16 stays one run, which
  // generateUnattendedKey relies on when it slices.
  if (n == 8) return fmt::format("{}-{}", out.substr(0, 4), out.substr(4));
  return out;
}

std::string generateSecurePassword(int n) {
  SystemRandomSource random;
  return generateSecurePassword(random, n);
}

std::string generateUnattendedKey(RandomSource& random) {
  std::string raw = generateSecurePassword(random, 16);
  return fmt::format("{}-{}-{}-{}", raw.substr(0, 4), raw.substr(4, 4), raw.substr(8, 4),
                     raw.substr(12, 4));
}

std::string generateUnattendedKey() {
  SystemRandomSource random;
  return generateUnattendedKey(random);
}

}  // namespace kestrava
