// The clipboard's text conversions on any input. The bytes are read two ways: as UTF-16 units
// of a clipboard block (lone surrogates, no terminator, any length) and as the technician's
// UTF-8 text. Reading never yields more than the limit nor invalid UTF-8 and stops at the first
// zero unit; a text that is accepted for writing ends in exactly one zero unit, stays within the
// limit, and reads back as itself when it is valid UTF-8 within the limit. Paths survive WTF-8.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "clipboard/clipboard_text.h"
#include "fuzz_check.h"

namespace {

using namespace kestrava;
using kestrava::fuzz::check;

bool validUtf8(std::string_view s) { return utf8FromUtf16(utf16FromUtf8(s)) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As a block of units; a head "K!" repeats the input past the limit (rarely: it is slow).
  std::u16string block(size / 2, u'\0');
  if (!block.empty()) std::memcpy(block.data(), data, block.size() * 2);
  std::u16string big = block;
  if (size > 2 && data[0] == 'K' && data[1] == '!') {
    while (big.size() <= kClipboardTextLimit) big += big;
  }
  const std::string text = decodeClipboardText(big);
  check(validUtf8(text), "what is read is valid UTF-8");
  const std::u16string back = utf16FromUtf8(text);
  check(back.size() <= kClipboardTextLimit, "what is read stays within the limit in units");
  check(back.find(u'\0') == std::u16string::npos, "reading stops at the first zero unit");
  check(wtf8FromUtf16(block).size() >= block.size(), "WTF-8 keeps every unit");
  check(utf16FromWtf8(wtf8FromUtf16(block)) == block, "paths survive WTF-8");

  // As the technician's text.
  const std::string_view utf8(reinterpret_cast<const char*>(data), size);
  Result<std::u16string> units = encodeClipboardText(utf8);
  if (units.ok()) {
    const std::u16string& u = units.value();
    check(!u.empty() && u.back() == u'\0', "the block ends in a zero unit");
    check(u.find(u'\0') == u.size() - 1, "exactly one zero unit");
    check(countCodePoints(utf8) <= kClipboardTextLimit, "accepted texts are within the limit");
    if (validUtf8(utf8) && u.size() <= kClipboardTextLimit + 1) {
      check(decodeClipboardText(u) == utf8, "a written text reads back as itself");
    }
  } else {
    const std::string& m = units.error().message();
    check(m == "texto vazio" || m == "texto grande demais (limite de ~1 MB)" ||
              m == "o texto contém caracteres inválidos",
          "a refusal is one of the three");
  }
  Result<std::string> blob = dropFilesBlob({block});
  if (blob.ok()) {
    check(blob.value().size() == 20 + 2 * (block.size() + 2), "the drop list's size");
    if (!block.empty()) check(dropFilesPaths(blob.value()) == std::vector<std::u16string>{block},
                              "the drop list reads back");
  } else {
    check(block.find(u'\0') != std::u16string::npos, "only U+0000 refuses a path");
  }
  return 0;
}
