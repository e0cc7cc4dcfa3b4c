// Base64 of the protected secrets in the configuration file: any text decodes or is refused,
// and any bytes survive an encode and decode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_check.h"

namespace {
using kestrava::fuzz::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrava;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = base64Encode(input);
  check(encoded.size() == (size + 2) / 3 * 4, "encoded length");
  const auto back = base64Decode(encoded);
  check(back && *back == input, "decode(encode(x)) == x");

  if (auto decoded = base64Decode(input)) {
    std::size_t chars = 0;
    for (char c : input) chars += c != '\r' && c != '\n';
    // Every accepted text is whole quantums; re-encoding gives the same number of characters.
    check(base64Encode(*decoded).size() == chars, "re-encoded length");
    check(decoded->size() <= chars / 4 * 3, "decoded length");
  }
  return 0;
}
