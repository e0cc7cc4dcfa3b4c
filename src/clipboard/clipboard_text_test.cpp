/*
 * Tests the clipboard text conversions with tables. Reading a UTF-16 block into UTF-8 stops at the
 * first zero unit, replaces lone surrogates and cuts at kClipboardTextLimit units. Writing refuses
 * empty, too long or U+0000 texts and appends one terminator. Further tests cover the read window,
 * WTF-8 keeping lone surrogates, the drop-file list's bytes and round trip, and pathBaseName.
 */
#include "clipboard/clipboard_text.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

// kGrin is the UTF-8 that the kLead/kTrail pair reads as, and kFFFD is what a lone surrogate reads
// as, as the "pair" and "lone" cases show.
constexpr char16_t kLead = 0xD83D, kTrail = 0xDE00;  // U+1F600 as a pair
const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kGrin = "\xF0\x9F\x98\x80";

TEST(ClipboardTextRead, Table) {
  struct Case {
    const char* what;
    std::u16string block;
    std::string text;
  };
  const std::u16string big(600000, u'x');
  std::u16string exact(kClipboardTextLimit, u'y');
  exact += u'\0';
  // The limit minus one 'z', then a pair, makes limit + 1 units. Keeping limit units leaves the
  // lead without its trail, so the text ends in kFFFD rather than kGrin.
  std::u16string cutPair(kClipboardTextLimit - 1, u'z');
  cutPair += kLead;
  cutPair += kTrail;
  const Case cases[] = {
      {"empty block", u"", ""},
      {"ends at the first zero unit", u"ab\0cd", "ab"},
      {"no terminator: every unit", u"olá", "ol\xC3\xA1"},
      {"pair", std::u16string{u'a', kLead, kTrail}, "a" + kGrin},
      {"lone lead", std::u16string{u'a', kLead, u'b'}, "a" + kFFFD + "b"},
      {"lone trail", std::u16string{kTrail, u'b'}, kFFFD + "b"},
      {"lead at the end", std::u16string{u'a', kLead}, "a" + kFFFD},
      {"over the limit: cut", big, std::string(kClipboardTextLimit, 'x')},
      {"exactly the limit", exact, std::string(kClipboardTextLimit, 'y')},
      {"limit cuts a pair", cutPair, std::string(kClipboardTextLimit - 1, 'z') + kFFFD},
  };
  for (const Case& c : cases) {
    // Compared as a flag: a failure would otherwise print half a megabyte.
    EXPECT_TRUE(decodeClipboardText(c.block) == c.text) << c.what;
  }
}

TEST(ClipboardTextRead, WindowNeverPassesTheBlock) {
  EXPECT_EQ(clipboardReadWindow(0), 0u);
  EXPECT_EQ(clipboardReadWindow(1), 0u);  // below one unit
  EXPECT_EQ(clipboardReadWindow(7), 3u);  // an odd byte is not a unit
  // The window is the byte count halved and rounded down, capped at one unit past the limit, so a
  // block of 2^30 bytes is copied no further than that.
  EXPECT_EQ(clipboardReadWindow(2 * (kClipboardTextLimit + 1)), kClipboardTextLimit + 1);
  EXPECT_EQ(clipboardReadWindow(1u << 30), kClipboardTextLimit + 1);
}

TEST(ClipboardTextWrite, Table) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // null: accepted
    std::size_t units;  // with the terminator
  };
  // Each grin is one code point but two units, so this text is within the limit for writing while
  // its block is twice the limit.
  std::string grins;
  for (std::size_t i = 0; i < kClipboardTextLimit; ++i) grins += kGrin;
  // "ação é" has six code points, so seven units with the terminator. In the last case the length
  // check comes before the U+0000 check, so the refusal is the size one.
  const Case cases[] = {
      {"empty", "", "texto vazio", 0},
      {"accents", "ação é", nullptr, 7},
      {"exactly the limit", std::string(kClipboardTextLimit, 'a'), nullptr, kClipboardTextLimit + 1},
      {"one more", std::string(kClipboardTextLimit + 1, 'a'), "texto grande demais (limite de ~1 MB)", 0},
      {"astral counts once", grins, nullptr, 2 * kClipboardTextLimit + 1},
      {"astral one more", grins + "a", "texto grande demais (limite de ~1 MB)", 0},
      {"U+0000 inside", std::string("a\0b", 3), "o texto contém caracteres inválidos", 0},
      {"too long beats U+0000", std::string(kClipboardTextLimit, '\0') + "a",
       "texto grande demais (limite de ~1 MB)", 0},
  };
  for (const Case& c : cases) {
    Result<std::u16string> r = encodeClipboardText(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what;
      EXPECT_EQ(r.value().size(), c.units) << c.what;
      EXPECT_EQ(r.value().back(), u'\0') << c.what;
      // Reading counts units: only a text within the limit comes back whole.
      if (c.units <= kClipboardTextLimit + 1) {
        EXPECT_TRUE(decodeClipboardText(r.value()) == c.text) << c.what;
      }
    }
  }
  Result<std::u16string> astral = encodeClipboardText("a" + kGrin);
  ASSERT_TRUE(astral.ok());
  EXPECT_EQ(astral.value(), (std::u16string{u'a', kLead, kTrail, u'\0'}));
}

TEST(ClipboardText, Wtf8KeepsLoneSurrogatesUtf8ReplacesThem) {
  const std::u16string path{u'C', u':', u'\\', 0xD800, u'.', u't'};
  EXPECT_EQ(utf16FromWtf8(wtf8FromUtf16(path)), path);
  EXPECT_EQ(utf8FromUtf16(path), "C:\\" + kFFFD + ".t");
  EXPECT_EQ(utf16FromUtf8("a\xFF" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_EQ(utf16FromUtf8("\xED\xA0\x80"), (std::u16string(3, 0xFFFD)));  // no surrogates in UTF-8
  // Code points, not bytes: one byte, four bytes and two bytes count as 3.
  EXPECT_EQ(countCodePoints("a" + kGrin + "é"), 3u);
}

TEST(DropFilesBlob, SinglePathBytes) {
  Result<std::string> blob = dropFilesBlob({u"C:\\a.txt"});
  ASSERT_TRUE(blob.ok());
  // Twenty header bytes, then the eight path units with their terminator, then one more zero unit
  // closing the list: 20 + 2 × (8 + 1 + 1) = 40.
  const std::string expected = std::string("\x14\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\x01\0\0\0", 20) +
                               std::string("C\0:\0\\\0a\0.\0t\0x\0t\0\0\0" "\0\0", 20);
  EXPECT_EQ(blob.value().size(), 40u);
  EXPECT_EQ(blob.value(), expected);
}

TEST(DropFilesBlob, ListsRoundTripAndU0000IsRefused) {
  // The second path ends in a lone trail surrogate and still reads back unchanged. The size is 20
  // + 2 × (11 + 1 + 4 + 1 + 1): each path with its terminator, plus the closing unit.
  const std::vector<std::u16string> paths{u"C:\\x\\um.txt", std::u16string{u'D', u':', u'\\', 0xDC00}};
  Result<std::string> blob = dropFilesBlob(paths);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob.value().size(), 20u + 2 * (11 + 1 + 4 + 1 + 1));
  EXPECT_EQ(dropFilesPaths(blob.value()), paths);

  // One zero unit inside any path refuses the whole list, even though the path before it is fine.
  Result<std::string> bad = dropFilesBlob({u"C:\\ok.txt", std::u16string(u"C:\\a\0b", 6)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "caminho com caracteres inválidos");
}

TEST(PathBaseName, LastElement) {
  // Both backslash and slash end an element; a name with neither comes back as it is.
  EXPECT_EQ(pathBaseName(u"C:\\a\\b.txt"), u"b.txt");
  EXPECT_EQ(pathBaseName(u"C:/a/c.txt"), u"c.txt");
  EXPECT_EQ(pathBaseName(u"nome"), u"nome");
}

}  // namespace
}  // namespace kestrava
