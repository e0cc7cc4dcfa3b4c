/*
 * ASCII-only helpers that work byte by byte, so UTF-8 sequences pass through unchanged: trimming
 * the six C white-space bytes, and upper-casing a to z.
 */
#include "base/utf.h"

namespace kestrava {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string TrimSpace(std::string_view s) {
  // Input that is all white space ends with b equal to e, which returns an empty string.
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace kestrava
