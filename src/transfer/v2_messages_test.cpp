/*
 * Unit tests for the transfer's wire helpers. They check the SHA-256 helper against known digests
 * and with input fed in uneven pieces, and the rounding of chunk counts. They also cover
 * fieldInt's saturation and text handling, each reader's member rules, and the resume record's
 * exact layout and its rejection of malformed text.
 */
#include "transfer/v2_messages.h"

#include <gtest/gtest.h>

#include <limits>

#include "transfer/sha256.h"

namespace kestrava {
namespace {

using nlohmann::json;
// The int64 ends that saturated readings are expected to reach.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(TransferSha256, KnownDigestsAndPiecewiseFeeding) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256Hex(two), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string million(1000000, 'a');
  TransferSha256 h;
  // 997 does not divide a million, so the pieces straddle the hash's block boundaries, and the
  // last piece holds only 9 bytes (997 × 1003 = 999991).
  for (std::size_t off = 0; off < million.size(); off += 997) h.update(std::string_view(million).substr(off, 997));
  EXPECT_EQ(h.finishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ChunkTotal, RoundsUpAndCountsAnEmptyFileAsOneChunk) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1}, {1, 1}, {65536, 1}, {65537, 2}, {300000, 5}, {std::int64_t{1} << 53, std::int64_t{1} << 37}};
  for (auto [size, n] : cases) EXPECT_EQ(chunkTotalV2(size), n) << size;
}

TEST(FieldInt, SaturatesInsteadOfOverflowing) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so an exact result shows that
  // integers are not routed through a double. A leading space reads as 0, while a leading plus
  // sign is accepted.
  const std::pair<json, std::int64_t> cases[] = {
      {json(12), 12},          {json(12.9), 12},        {json(-12.9), -12},     {json("42"), 42},
      {json("7.5"), 7},        {json(1e300), kMax},     {json(-1e300), kMin},   {json("1e300"), kMax},
      {json("abc"), 0},        {json(true), 0},         {json(nullptr), 0},     {json::array(), 0},
      {json(kMax), kMax},      {json(18446744073709551615ull), kMax},           {json(9007199254740993), 9007199254740993},
      {json(std::numeric_limits<double>::infinity()), kMax}, {json(-std::numeric_limits<double>::infinity()), kMin},
      {json(" 5"), 0},         {json("+5"), 5},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(fieldInt(json{{"k", value}}, "k"), want) << value.dump();
  // A missing key and a non-object payload both read as 0.
  EXPECT_EQ(fieldInt(json{{"x", 1}}, "k"), 0);
  EXPECT_EQ(fieldInt(json(5), "k"), 0);
}

TEST(ChunkMeta, ReadsEachMemberByItsRule) {
  auto m = readChunkMeta(json{{"t", "a"}, {"i", "3"}, {"n", 9.7}, {"h", "ff"}});
  EXPECT_TRUE(m.hasId);
  EXPECT_EQ(m.t, "a");
  EXPECT_EQ(m.i, 3);
  EXPECT_EQ(m.n, 9);
  EXPECT_EQ(m.hash, "ff");
  // Non-text t and h fall back to hasId false and an empty hash, while a huge i saturates.
  m = readChunkMeta(json{{"t", 5}, {"h", 5}, {"i", 1e300}});
  EXPECT_FALSE(m.hasId);
  EXPECT_EQ(m.hash, "");
  EXPECT_EQ(m.i, kMax);
  EXPECT_FALSE(readChunkMeta(json::array()).hasId);
}

TEST(Ctl, ReadsTheKindsOfTheTechnician) {
  // A size given as a text too large for int64 still saturates to kMax.
  auto c = readCtl(json{{"kind", "begin"}, {"dir", "push"}, {"t", "x"}, {"name", "n"}, {"size", "1e300"},
                        {"h1", "k"}, {"path", "D:\\"}});
  EXPECT_EQ(c.kind, CtlV2::Kind::BeginPush);
  EXPECT_EQ(c.size, kMax);
  EXPECT_EQ(c.h1, "k");
  EXPECT_EQ(c.path, "D:\\");
  EXPECT_EQ(readCtl(json{{"kind", "begin"}, {"dir", "pull"}}).kind, CtlV2::Kind::BeginPull);
  EXPECT_EQ(readCtl(json{{"kind", "begin"}, {"dir", "sideways"}}).kind, CtlV2::Kind::Other);
  EXPECT_EQ(readCtl(json{{"kind", "cancel"}}).kind, CtlV2::Kind::Cancel);
  // Kind matching is case-sensitive.
  EXPECT_EQ(readCtl(json{{"kind", "Ack"}}).kind, CtlV2::Kind::Other);
  EXPECT_TRUE(readCtl(json{{"kind", "ack"}, {"ok", true}}).ok);
  // ok is true only for the JSON value true, never for the text "true" or the number 1.
  EXPECT_FALSE(readCtl(json{{"kind", "ack"}, {"ok", "true"}}).ok);
  EXPECT_FALSE(readCtl(json{{"kind", "ack"}, {"ok", 1}}).ok);
  EXPECT_EQ(readCtl(json{{"kind", "ack"}, {"i", "-4"}}).i, -4);
}

TEST(ResumeRecord, WritesItsLayoutAndReadsBackOnlyWellFormedRecords) {
  // A name with a quote, a backslash and a newline, and an h1 with a non-ASCII letter, so escaping
  // is checked in both directions.
  const ResumeRecord r{"a \"q\"\\b\n.txt", 300000, "k\u00e9y"};
  const std::string text = encodeResumeRecord(r);
  // Escapes appear only where JSON needs them; the non-ASCII letter is written unescaped.
  EXPECT_EQ(text, "{\"name\":\"a \\\"q\\\"\\\\b\\n.txt\",\"size\":300000,\"h1\":\"k\u00e9y\"}");
  auto back = parseResumeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, r.name);
  EXPECT_EQ(back->size, r.size);
  EXPECT_EQ(back->h1, r.h1);
  // Rejected: empty and truncated text, a non-object, a missing h1, a size given as text, a
  // numeric name, a fractional size and a size above the int64 maximum.
  for (const char* bad : {"", "{", "[]", R"({"name":"a","size":1})", R"({"name":"a","size":"1","h1":""})",
                          R"({"name":1,"size":1,"h1":""})", R"({"name":"a","size":1.5,"h1":""})",
                          R"({"name":"a","size":18446744073709551615,"h1":""})"})
    EXPECT_FALSE(parseResumeRecord(bad)) << bad;
}

}  // namespace
}  // namespace kestrava
