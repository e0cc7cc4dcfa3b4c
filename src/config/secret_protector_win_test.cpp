#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "config/secret_protector.h"

namespace kestrava {
namespace {

using ::testing::StartsWith;

TEST(UserSecretProtector, RoundTripsThroughDPAPI) {
  auto protector = CreateUserSecretProtector();
  for (std::string secret : {"123-456-789", "ABCD-EFGH", "ação ñ €"}) {
    Result<std::string> sealed = protectSecret(*protector, secret);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_NE(sealed.value(), base64Encode(secret));  // the blob is not the plain text
    Result<std::string> opened = unprotectSecret(*protector, sealed.value());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened.value(), secret);
  }
}

TEST(UserSecretProtector, CorruptedBlobIsRefused) {
  auto protector = CreateUserSecretProtector();
  Result<std::string> sealed = protectSecret(*protector, "123-456-789");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  const std::string blob = *base64Decode(sealed.value());
  // Damage the header, the signature at the end, and cut the blob short. (Wine's DPAPI does not
  // notice every flipped byte in the middle of a blob; Windows does.)
  std::string header = blob, signature = blob;
  header[0] = static_cast<char>(header[0] ^ 0x55);
  signature.back() = static_cast<char>(signature.back() ^ 0x55);
  for (const std::string& bad : {header, signature, blob.substr(0, blob.size() / 2)}) {
    SCOPED_TRACE(bad.size());
    Result<std::string> opened = unprotectSecret(*protector, base64Encode(bad));
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error().message(), StartsWith("DPAPI (decifrar) falhou: "));
  }
}

}  // namespace
}  // namespace kestrava
