/*
 * Checks both control-character functions against one table of inputs, each with its escaped and
 * its spaced result. It then sweeps every byte value below 0x80 one at a time: a control byte must
 * become a backslash escape made only of printable ASCII, and one blank when spaced, while any
 * other byte passes through unchanged.
 */
#include "base/control_chars.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

// The input is a std::string so that the embedded NUL of the "nul\0x" case, built with an explicit
// length of 5, is kept rather than ending the text.
struct Case {
  std::string in;
  const char* escaped;
  const char* spaced;
};

const Case kCases[] = {
    {"Ana Souza", "Ana Souza", "Ana Souza"},
    {"", "", ""},
    {"C:\\novo\\nota.txt", "C:\\novo\\nota.txt", "C:\\novo\\nota.txt"},  // backslashes stay
    {"Ana\n[01/01/2026 00:00:00] forjada", "Ana\\n[01/01/2026 00:00:00] forjada",
     "Ana [01/01/2026 00:00:00] forjada"},
    {"a\r\nb", "a\\r\\nb", "a  b"},
    {"\ttab", "\\ttab", " tab"},
    {std::string("nul\0x", 5), "nul\\x00x", "nul x"},
    {"\x1b[31mvermelho", "\\x1b[31mvermelho", " [31mvermelho"},
    {"del\x7f", "del\\x7f", "del "},
    {"\x1f", "\\x1f", " "},
    {"nel\u0085 csi\u009b pad\u0080", "nel\\u0085 csi\\u009b pad\\u0080", "nel  csi  pad "},
    // Neighbours of the ranges are ordinary text: blank, "~", U+00A0, "é", "●".
    {" ~\u00a0é\u25cf", " ~\u00a0é\u25cf", " ~\u00a0é\u25cf"},
    // Invalid UTF-8 is no control character: a lone 0xC2 at the end, a lone continuation byte.
    {"x\xc2", "x\xc2", "x\xc2"},
    {"\x85", "\x85", "\x85"},
};

TEST(ControlChars, EscapedForTheLogSpacedForTheWindow) {
  for (const Case& c : kCases) {
    EXPECT_EQ(EscapeControlChars(c.in), c.escaped) << c.in;
    EXPECT_EQ(ControlCharsToSpaces(c.in), c.spaced) << c.in;
  }
}

TEST(ControlChars, EveryOneByteControlIsEscapedVisibly) {
  for (int b = 0; b < 0x80; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = EscapeControlChars(in);
    const bool control = b < 0x20 || b == 0x7f;
    if (!control) {
      EXPECT_EQ(out, in) << b;
      continue;
    }
    ASSERT_GE(out.size(), 2u) << b;
    EXPECT_EQ(out[0], '\\') << b;
    // Every byte of the escape must be printable ASCII, so no escape carries a control byte of its
    // own.
    for (char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << b;
    EXPECT_EQ(ControlCharsToSpaces(in), " ") << b;
  }
}

}  // namespace
}  // namespace kestrava
