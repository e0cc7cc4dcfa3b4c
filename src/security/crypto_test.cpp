#include "security/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "security/test_fakes.h"

namespace kestrava {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

// Published known answers: FIPS 180-2 (SHA-256) and RFC 4231 (HMAC-SHA256). Test case 5 of the
// RFC is a truncated output and is left out.
struct KnownAnswer {
  const char* name;
  bool hmac;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> message;
  const char* digest;
};

std::vector<KnownAnswer> knownAnswers() {
  std::vector<std::uint8_t> key25;
  for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<std::uint8_t>(i));
  return {
      {"FIPS 180-2 abc", false, {}, bytesOf("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"FIPS 180-2 448-bit message", false, {},
       bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"FIPS 180-2 one million a", false, {}, repeat('a', 1000000),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"empty message", false, {}, {},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"RFC 4231 case 1", true, repeat(0x0b, 20), bytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", true, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 3", true, repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 case 4", true, key25, repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 case 6", true, repeat(0xaa, 131),
       bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 case 7", true, repeat(0xaa, 131),
       bytesOf("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty key is a valid HMAC key (zero-padded to the block size).
      {"HMAC empty key and message", true, {}, {},
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
}

TEST(CryptoTest, KnownAnswers) {
  for (const KnownAnswer& c : knownAnswers()) {
    SCOPED_TRACE(c.name);
    Sha256Digest d = c.hmac ? HmacSha256(c.key, c.message) : Sha256Of(c.message);
    EXPECT_EQ(HexLower(d), c.digest);
  }
}

TEST(CryptoTest, IncrementalHashEqualsOneShotAtEverySplit) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
    SCOPED_TRACE(cut);
    Sha256 h;
    h.Update(std::string_view(msg).substr(0, cut));
    h.Update(std::string_view(msg).substr(cut));
    EXPECT_EQ(HexLower(h.Finish()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }
  // Many small, uneven pieces across block boundaries.
  Sha256 h;
  const std::string as(130, 'a');
  std::size_t fed = 0;
  for (std::size_t step = 1; fed < 1000000; step = step % 130 + 1) {
    std::size_t n = std::min(step, 1000000 - fed);
    h.Update(std::string_view(as).substr(0, n));
    fed += n;
  }
  EXPECT_EQ(HexLower(h.Finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoTest, StringAndByteOverloadsAgree) {
  EXPECT_EQ(HmacSha256(std::string_view("Jefe"), std::string_view("what do ya want for nothing?")),
            HmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?")));
  EXPECT_EQ(Sha256Of(std::string_view("abc")), Sha256Of(bytesOf("abc")));
}

TEST(CryptoTest, HexRoundTripAndRejects) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string text = HexLower(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(FromHex(text), all);
  EXPECT_EQ(FromHex("ABcd"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(FromHex(""), std::vector<std::uint8_t>{});
  for (const char* bad : {"a", "abc", "zz", "0g", "-1", "0 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FromHex(bad).has_value());
  }
}

TEST(CryptoTest, ConstantTimeEquals) {
  struct Case {
    const char* a;
    const char* b;
    bool ignoreCase;
    bool equal;
  };
  const Case cases[] = {
      {"", "", false, true},
      {"abcd2349", "abcd2349", false, true},
      {"abcd2349", "abcd2348", false, false},  // last byte
      {"xbcd2349", "abcd2349", false, false},  // first byte
      {"abcd2349", "abcd234", false, false},   // prefix
      {"abcd234", "abcd2349", true, false},
      {"ABCD2349", "abcd2349", false, false},
      {"ABCD2349", "abcd2349", true, true},
      {"AbCd2349", "aBcD2349", true, true},
      // Only letters fold: these pairs differ in the same bit as upper and lower case.
      {"@", "`", true, false},
      {"[", "{", true, false},
      {"2", "\x12", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b, c.ignoreCase), c.equal);
    EXPECT_EQ(ConstantTimeEquals(c.b, c.a, c.ignoreCase), c.equal);
  }
}

TEST(CryptoTest, SystemRandomFillsAndVaries) {
  SystemRandomSource random;
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(random.Fill(a).ok());
  ASSERT_TRUE(random.Fill(b).ok());
  // Equal 512-bit draws (or an all-zero one) would mean the source is not filling.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  EXPECT_TRUE(random.Fill(std::span<std::uint8_t>()).ok());
}

// RandomBelow reads the fewest bytes that hold n - 1, masks the unused top bits and throws away
// draws of n or more.
TEST(CryptoTest, RandomBelowMasksAndRejectsTheTail) {
  struct Case {
    std::uint32_t n;
    std::vector<std::uint8_t> script;
    std::uint32_t want;
    std::size_t consumed;
  };
  const Case cases[] = {
      {1, {}, 0, 0},                       // nothing to choose
      {31, {0x05}, 5, 1},
      {31, {0x1F, 0x05}, 5, 2},            // 31 rejected
      {31, {0xFF, 0x1E}, 30, 2},           // masked to 31, rejected; 30 is the top value
      {31, {0x25}, 5, 1},                  // 0x25 masked to 5 bits is 5
      {3, {0x03, 0x07, 0x02}, 2, 3},       // 3 twice rejected (0x07 masks to 3)
      {4, {0xFF}, 3, 1},                   // power of two: nothing to reject
      {90, {0x5A, 0x7F, 0x59}, 89, 3},     // 90 and 127 rejected
      {256, {0xFF}, 255, 1},
      {257, {0x01, 0x01, 0x01, 0x00}, 256, 4},
      {900, {0x03, 0x84, 0xFF, 0xFF, 0x03, 0x83}, 899, 6},  // 900 and 1023 rejected
      {900, {0xFC, 0x00}, 0, 2},           // top bits masked away
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " want=" << c.want);
    testing::ScriptedRandom random;
    for (std::uint8_t b : c.script) random.PushRaw({b});
    EXPECT_EQ(RandomBelow(random, c.n), c.want);
    EXPECT_EQ(c.script.size() - random.Remaining(), c.consumed);
  }
}

// Every possible draw, fed once, yields every value below n exactly once: the mapping is exactly
// uniform, with the out-of-range draws discarded rather than folded onto small values.
TEST(CryptoTest, RandomBelowIsExactlyUniformOverAllDraws) {
  for (std::uint32_t n : {3u, 4u, 31u, 90u, 900u}) {
    SCOPED_TRACE(n);
    const int bits = std::bit_width(n - 1);
    const std::uint32_t space = 1u << bits;
    testing::ScriptedRandom random;
    // Highest first, so the draws to be discarded come before the ones that count.
    for (std::uint32_t v = space; v-- > 0;) {
      if (bits > 8) random.PushRaw({static_cast<std::uint8_t>(v >> 8)});
      random.PushRaw({static_cast<std::uint8_t>(v)});
    }
    std::vector<int> seen(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) ++seen[RandomBelow(random, n)];
    // n results used up the whole space: the tail was drawn and thrown away.
    EXPECT_EQ(random.Remaining(), 0u);
    for (std::uint32_t v = 0; v < n; ++v) EXPECT_EQ(seen[v], 1) << v;
  }
}

TEST(CryptoDeathTest, FailingRandomSourceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::FailingRandom random;
  EXPECT_DEATH(RandomBelow(random, 31), "");
}

}  // namespace
}  // namespace kestrava
