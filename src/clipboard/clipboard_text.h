// The clipboard's text and paths between Windows' UTF-16 and our UTF-8: the conversions, the
// size limit and the file drop list's memory image. Portable, so that every rule is tested
// natively and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrava {

// The largest text the clipboard events move: code points when writing, UTF-16 units when
// reading.
inline constexpr std::size_t kClipboardTextLimit = 524288;
// At most this many entries are read from, or written into, a file drop list.
inline constexpr std::size_t kClipboardMaxFiles = 32;

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view units);
// UTF-8 to UTF-16; each byte that starts no valid sequence becomes U+FFFD.
std::u16string utf16FromUtf8(std::string_view text);
// UTF-16 to WTF-8 and back: unpaired surrogates survive the round trip, so a path the system
// gave can be cleaned as text and still name the same file.
std::string wtf8FromUtf16(std::u16string_view units);
std::u16string utf16FromWtf8(std::string_view text);
// Code points of valid UTF-8 (a byte that starts no valid sequence counts as one).
std::size_t countCodePoints(std::string_view text);

// The text of a CF_UNICODETEXT block, given all the units the block holds: it ends at the first
// zero unit (or the block's end), is cut to the limit, and is then decoded.
std::string decodeClipboardText(std::u16string_view block);
// How many units of a block of `bytes` bytes are ever looked at: one past the limit, so that a
// text of exactly the limit still finds its terminator.
std::size_t clipboardReadWindow(std::size_t bytes);

// The units of a CF_UNICODETEXT block for `text`, terminator included, after the checks in order:
// empty, over the limit, a U+0000 inside.
Result<std::u16string> encodeClipboardText(std::string_view text);

// The memory image of a CF_HDROP block: the 20-byte DROPFILES head (wide), each path with its
// zero unit, and one more zero unit.
Result<std::string> dropFilesBlob(const std::vector<std::u16string>& paths);
// The paths of such an image (wide lists only); for the test helpers and tests.
std::vector<std::u16string> dropFilesPaths(std::string_view blob);

// The last element of a path (after the last backslash or slash).
std::u16string pathBaseName(std::u16string_view path);

}  // namespace kestrava
