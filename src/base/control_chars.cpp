/*
 * Finds control characters in UTF-8 text: bytes below 0x20, 0x7F, and C1 controls encoded as 0xC2
 * followed by 0x80 to 0x9F. It then either escapes each one as readable text or replaces it with
 * one space. All other bytes are copied unchanged.
 */
#include "base/control_chars.h"

#include <fmt/format.h>

namespace kestrava {

namespace {

// Length of the control character at `i` (1, or 2 for a C1 in UTF-8), or 0 when there is none.
std::size_t controlAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  // A 0xC2 at the very end has no second byte and is copied as it is.
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

template <class Replace>
std::string replaceControls(std::string_view s, Replace replace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = controlAt(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    replace(out, s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string EscapeControlChars(std::string_view text) {
  return replaceControls(text, [](std::string& out, std::string_view c) {
    if (c.size() == 2) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c[1]));
      return;
    }
    switch (c[0]) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // For example, 0x1B becomes "\x1b" and 0x7F becomes "\x7f".
      default: out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c[0])); break;
    }
  });
}

std::string ControlCharsToSpaces(std::string_view text) {
  // A two-byte C1 control also becomes a single space.
  return replaceControls(text, [](std::string& out, std::string_view) { out += ' '; });
}

}  // namespace kestrava
