// The ticket code typed by the customer (and read from the server): whatever the text, the code
// found is the leftmost "[A-Z]{2,4}-[0-9]{3,5}" of the upper-cased text, or nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "ui/window_state.h"
#include "fuzz_check.h"

namespace {
using kestrava::fuzz::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrava;
  if (size > 512) return 0;  // the regex below is the slow part
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string code = normalizeTicketCode(text);

  static const std::regex shape("[A-Z]{2,4}-[0-9]{3,5}");
  if (!code.empty()) {
    check(std::regex_match(code, shape), "a code has the ticket shape");
    check(normalizeTicketCode(code) == code, "a code normalises to itself");
  }
  // On ASCII text upper-casing is plain, and the regex is the reference.
  bool ascii = true;
  std::string upper(text);
  for (char& c : upper) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (ascii) {
    std::smatch m;
    const std::string expected = std::regex_search(upper, m, shape) ? m.str() : "";
    check(code == expected, "the leftmost match of the reference");
  }
  return 0;
}
