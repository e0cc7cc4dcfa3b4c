// The credentials the customer reads off the window and the owner hands to the support team:
// access IDs, one-time passwords and unattended passwords, all drawn uniformly from a secure
// random source.
#pragma once

#include <string>
#include <string_view>

#include "security/crypto.h"

namespace kestrava {

// Lower-case letters without i, l and o; digits 2 to 9: nothing a customer could misread.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// "NNN-NNN-NNN", each group 100..999.
std::string generateFriendlyAccessID(RandomSource& random);
std::string generateFriendlyAccessID();  // from the operating system's source

// n alphabet characters; for n == 8 written "xxxx-xxxx", otherwise as one run. Empty for n <= 0.
std::string generateSecurePassword(RandomSource& random, int n);
std::string generateSecurePassword(int n);

// The fixed unattended password: 16 alphabet characters as "xxxx-xxxx-xxxx-xxxx".
std::string generateUnattendedKey(RandomSource& random);
std::string generateUnattendedKey();

}  // namespace kestrava
