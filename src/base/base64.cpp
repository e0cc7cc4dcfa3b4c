/*
 * Converts bytes to and from standard Base64 with padding. Encoding packs each three bytes into
 * four alphabet characters. Decoding first drops CR and LF, then requires whole four-character
 * groups, with '=' allowed only at the end of the last group.
 */
#include "base/base64.h"

#include <cstdint>

namespace kestrava {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any character outside the alphabet, '=' included.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // For example, 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three and "=". For example, "M"
  // encodes to "TQ==" and "Ma" to "TWE=".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars += c;
  }
  // An empty text passes and decodes to an empty string.
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    // Padding is read only in the final group; a second '=' implies a first.
    if (last && chars[i + 3] == '=') pad = chars[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions count as zero. For example, "TQ==" gives v = 0x4D0000, which yields the
      // single byte 0x4D.
      int s = k >= 4 - pad ? 0 : sextet(chars[i + k]);
      if (s < 0) return std::nullopt;  // includes '=' anywhere but the end
      v = (v << 6) | uint32_t(s);
    }
    out += char((v >> 16) & 0xFF);
    if (pad < 2) out += char((v >> 8) & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

}  // namespace kestrava
