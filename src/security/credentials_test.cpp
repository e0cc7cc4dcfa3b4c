/*
 * Checks the credential generators with a scripted random source, where each queued value is one
 * draw, and with the system source over many runs. The scripted cases trace values to characters
 * and groups, and they show that out-of-range draws are drawn again instead of being folded by
 * modulo.
 */
#include "security/credentials.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "security/test_fakes.h"

namespace kestrava {
namespace {

using testing::ScriptedRandom;

bool allInAlphabet(std::string_view s) {
  return s.find_first_not_of(kPasswordAlphabet) == std::string_view::npos;
}

TEST(CredentialsTest, AlphabetHasThe31UnambiguousCharacters) {
  EXPECT_EQ(kPasswordAlphabet.size(), 31u);
  EXPECT_EQ(std::set<char>(kPasswordAlphabet.begin(), kPasswordAlphabet.end()).size(), 31u);
  for (char c : std::string_view("ilo01")) EXPECT_EQ(kPasswordAlphabet.find(c), std::string_view::npos) << c;
}

TEST(CredentialsTest, AccessIDGroupsAreDrawnIn100To999) {
  ScriptedRandom random;
  random.PushDraw(900, 0);
  random.PushRaw({0x03, 0x84});  // 900: out of range, drawn again
  random.PushDraw(900, 899);
  random.PushDraw(900, 456);
  // Draws 0, 899 and 456, each plus 100, give the groups; the rejected 900 leaves no trace.
  EXPECT_EQ(generateFriendlyAccessID(random), "100-999-556");
  EXPECT_EQ(random.Remaining(), 0u);
}

TEST(CredentialsTest, SystemAccessIDsHaveTheFormEverywhere) {
  // The leading digit is never 0, since every group is at least 100.
  const std::regex form("[1-9][0-9]{2}-[1-9][0-9]{2}-[1-9][0-9]{2}");
  for (int i = 0; i < 300; ++i) {
    std::string id = generateFriendlyAccessID();
    ASSERT_EQ(id.size(), 11u) << id;
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(CredentialsTest, PasswordCharactersComeFromTheDrawnIndices) {
  ScriptedRandom random;
  for (std::uint32_t i : {0u, 1u, 2u, 3u}) random.PushDraw(31, i);
  random.PushRaw({0x1F});  // 31 is outside the alphabet: drawn again
  for (std::uint32_t i : {23u, 24u, 25u, 30u}) random.PushDraw(31, i);
  // Indices 0 to 3 are abcd and 23, 24, 25, 30 are 2, 3, 4, 9; the rejected 31 falls between the
  // two halves.
  EXPECT_EQ(generateSecurePassword(random, 8), "abcd-2349");
  EXPECT_EQ(random.Remaining(), 0u);
}

// Each of the 32 possible 5-bit draws fed once gives every alphabet character exactly once; a
// modulo mapping would have turned the 32nd draw into a second 'a'.
TEST(CredentialsTest, EveryCharacterIsEquallyLikely) {
  ScriptedRandom random;
  // Queues 31 down to 0: the 31 is rejected, and 30 to 0 give the alphabet backwards.
  for (std::uint32_t v = 32; v-- > 0;) random.PushRaw({static_cast<std::uint8_t>(v)});
  std::string run = generateSecurePassword(random, 31);
  EXPECT_EQ(random.Remaining(), 0u);
  std::string reversed(kPasswordAlphabet.rbegin(), kPasswordAlphabet.rend());
  EXPECT_EQ(run, reversed);
}

TEST(CredentialsTest, PasswordLengthsAndSeparator) {
  struct Case {
    int n;
    std::size_t length;
    std::size_t dash;  // npos: none
  };
  // Only n == 8 yields a dash; n <= 0, including -3, gives an empty string.
  const Case cases[] = {
      {8, 9, 4}, {16, 16, std::string::npos}, {9, 9, std::string::npos},
      {7, 7, std::string::npos}, {1, 1, std::string::npos}, {0, 0, std::string::npos},
      {-3, 0, std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::string p = generateSecurePassword(c.n);
    EXPECT_EQ(p.size(), c.length);
    EXPECT_EQ(p.find('-'), c.dash);
    std::string bare = p;
    std::erase(bare, '-');
    EXPECT_TRUE(allInAlphabet(bare)) << p;
  }
}

TEST(CredentialsTest, UnattendedKeyHasFourGroupsOfFour) {
  for (int i = 0; i < 100; ++i) {
    std::string k = generateUnattendedKey();
    ASSERT_EQ(k.size(), 19u) << k;
    // Positions 5, 10 and 15 counting from 1.
    EXPECT_EQ(k[4], '-');
    EXPECT_EQ(k[9], '-');
    EXPECT_EQ(k[14], '-');
    std::string bare = k;
    std::erase(bare, '-');
    EXPECT_EQ(bare.size(), 16u);
    EXPECT_TRUE(allInAlphabet(bare)) << k;
  }
}

TEST(CredentialsTest, UnattendedKeyKeepsTheDrawOrder) {
  ScriptedRandom random;
  for (std::uint32_t i = 0; i < 16; ++i) random.PushDraw(31, i);
  // Indices 0 to 15 are the first 16 alphabet characters, grouped in draw order.
  EXPECT_EQ(generateUnattendedKey(random), "abcd-efgh-jkmn-pqrs");
}

}  // namespace
}  // namespace kestrava
