/*
 * Converts between UTF-16 units and either strict UTF-8, with U+FFFD for anything invalid, or
 * WTF-8, which keeps lone surrogates. It also applies the clipboard text limit in both directions
 * and builds and parses the DROPFILES image of a file drop list. UTF-8 is decoded one sequence at
 * a time by decodeOne, shared by fromUtf8 and countCodePoints, so both treat an invalid byte the
 * same way. UTF-16 is walked by eachUnit, whose validity flag lets utf8FromUtf16 replace lone
 * surrogates while wtf8FromUtf16 encodes them as they are.
 */
#include "clipboard/clipboard_text.h"

#include <algorithm>

namespace kestrava {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The UTF-16 lead and trail surrogate ranges.
bool isLead(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isTrail(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The byte count follows the range. For example, U+00E9 gives 0xC3 0xA9 (0xE9>>6 = 3, 0xE9&0x3F =
// 0x29). A lone surrogate falls in the three-byte branch, which is the WTF-8 form.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Above the BMP the value is split into a pair. For example, U+1F600 less 0x10000 is 0xF600,
// giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Walks UTF-16: whole pairs become one code point; an unpaired surrogate comes out as itself.
template <class F>
void eachUnit(std::u16string_view units, F&& emit) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    // A lead at the end, or followed by a non-trail, is emitted alone with its valid flag false.
    if (isLead(u) && i + 1 < units.size() && isTrail(units[i + 1])) {
      // For example, D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
      emit(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u), true);
      ++i;
    } else {
      emit(u, !isLead(u) && !isTrail(u));
    }
  }
}

// One sequence at `text[i]`: its code point and length, or length 0 when none starts there.
// `surrogates` lets a lone surrogate's three-byte form through (WTF-8).
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
};

// The caller must pass i < text.size().
Decoded decodeOne(std::string_view text, std::size_t i, bool surrogates) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp, min;
  // Bytes 0x80–0xC1 and 0xF5–0xFF start no sequence: 0x80–0xBF are continuations, 0xC0 and 0xC1
  // could only give overlong forms, and 0xF5 and above would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end yields length 0, so only its first byte is replaced and the next
  // byte is tried again.
  if (text.size() - i < n) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms; for example, E0 80 80 decodes to 0, which is below 0x800.
  if (cp < min || cp > 0x10FFFF) return {};
  if (!surrogates && cp >= 0xD800 && cp <= 0xDFFF) return {};
  return {cp, n};
}

std::u16string fromUtf8(std::string_view text, bool surrogates) {
  std::u16string out;
  // Each byte yields at most one unit (four bytes give two), so text.size() is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeOne(text, i, surrogates);
    if (d.length == 0) {
      // One U+FFFD per rejected byte, and then decoding resumes at the next byte.
      out += static_cast<char16_t>(kReplacement);
      ++i;
    } else {
      appendUtf16(out, d.cp);
      i += d.length;
    }
  }
  return out;
}

}  // namespace

std::string utf8FromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  eachUnit(units, [&](char32_t cp, bool valid) { appendUtf8(out, valid ? cp : kReplacement); });
  return out;
}

std::u16string utf16FromUtf8(std::string_view text) { return fromUtf8(text, false); }

std::string wtf8FromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  eachUnit(units, [&](char32_t cp, bool) { appendUtf8(out, cp); });
  return out;
}

std::u16string utf16FromWtf8(std::string_view text) { return fromUtf8(text, true); }

std::size_t countCodePoints(std::string_view text) {
  std::size_t n = 0;
  // n grows once per step, so each rejected byte counts as one code point.
  for (std::size_t i = 0; i < text.size(); ++n) {
    const Decoded d = decodeOne(text, i, false);
    i += d.length == 0 ? 1 : d.length;
  }
  return n;
}

std::size_t clipboardReadWindow(std::size_t bytes) {
  // Whole units in the block, capped at limit+1. For example, a 10-byte block gives 5 units, and a
  // huge block gives limit+1.
  return std::min(bytes / 2, kClipboardTextLimit + 1);
}

std::string decodeClipboardText(std::u16string_view block) {
  // The text is cut three times: first to limit+1 units, so a zero right at the limit is still
  // found, then at the first zero, then to the limit. A block of limit+1 non-zero units therefore
  // keeps the first limit units.
  std::u16string_view text = block.substr(0, std::min(block.size(), kClipboardTextLimit + 1));
  if (const std::size_t zero = text.find(u'\0'); zero != std::u16string_view::npos) {
    text = text.substr(0, zero);
  }
  // A cut through a pair leaves its lead unpaired: it is decoded as U+FFFD like any other.
  return utf8FromUtf16(text.substr(0, std::min(text.size(), kClipboardTextLimit)));
}

Result<std::u16string> encodeClipboardText(std::string_view text) {
  if (text.empty()) return Error("texto vazio");
  // The limit counts code points, so text outside the BMP can need up to twice as many units.
  if (countCodePoints(text) > kClipboardTextLimit) {
    return Error("texto grande demais (limite de ~1 MB)");
  }
  // The checks run in order: empty, then size, then zero; a text failing several gets the first
  // message.
  if (text.find('\0') != std::string_view::npos) return Error("o texto contém caracteres inválidos");
  std::u16string units = utf16FromUtf8(text);
  // The terminator unit is part of the block the clipboard receives.
  units += u'\0';
  return units;
}

Result<std::string> dropFilesBlob(const std::vector<std::u16string>& paths) {
  std::u16string list;
  for (const std::u16string& p : paths) {
    // A zero inside a path would end the list early, so the path is refused.
    if (p.find(u'\0') != std::u16string::npos) return Error("caminho com caracteres inválidos");
    list += p;
    list += u'\0';
  }
  list += u'\0';
  std::string blob;
  // 20 header bytes plus two bytes per unit.
  blob.reserve(20 + list.size() * 2);
  // Writes the value low byte first.
  const auto put32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) blob += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  put32(20);  // where the list starts
  put32(0);   // drop point x
  put32(0);   // drop point y
  put32(0);   // not in the non-client area
  put32(1);   // wide paths
  for (char16_t u : list) {
    // Each unit goes low byte first.
    blob += static_cast<char>(u & 0xFF);
    blob += static_cast<char>(u >> 8);
  }
  return blob;
}

std::vector<std::u16string> dropFilesPaths(std::string_view blob) {
  std::vector<std::u16string> paths;
  // Too short for the header: no paths.
  if (blob.size() < 20) return paths;
  const auto get32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(blob[at + k]);
    return v;
  };
  const std::uint32_t start = get32(0);
  // The offset at 16 is the wide flag, so non-wide lists and a start past the end give nothing.
  if (get32(16) == 0 || start > blob.size()) return paths;
  std::u16string current;
  // An odd trailing byte is ignored, and a path still open when the bytes run out is not returned.
  for (std::size_t at = start; at + 1 < blob.size(); at += 2) {
    const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(blob[at]) |
                                             (static_cast<unsigned char>(blob[at + 1]) << 8));
    if (u != u'\0') {
      current += u;
    } else if (current.empty()) {
      break;
    } else {
      paths.push_back(std::move(current));
      current.clear();
    }
  }
  return paths;
}

std::u16string pathBaseName(std::u16string_view path) {
  // Either separator counts. For example, "C:/a\\b.txt" gives "b.txt"; with no separator the whole
  // path comes back, and a trailing separator gives an empty name.
  const std::size_t cut = path.find_last_of(u"\\/");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace kestrava
