/*
 * Tests Clipboard over a fake clipboard access and a fake host file system. It covers reading and
 * writing text, the mode where every operation is refused, path validation for a single host file,
 * and writing and reading file drop lists. The fixture builds Clipboard with its last argument
 * false; the logon-screen test builds it with true. Several tests check access.opens or
 * files.calls to prove that a refusal happens before the clipboard is opened or the file system is
 * asked.
 */
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>

#include "clipboard/clipboard_text.h"
#include "clipboard/fake_clipboard.h"

namespace kestrava {
namespace {

using testing::FakeClipboardAccess;
using testing::FakeHostFiles;

class ClipboardTest : public ::testing::Test {
 protected:
  FakeClipboardAccess access;
  FakeHostFiles files;
  Clipboard clipboard{access, files, testing::fakePathRules(), false};
};

TEST_F(ClipboardTest, TextReadOfNoTextIsEmptyWithoutError) {
  Result<std::string> r = clipboard.readText();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "");
  // An 8-unit string with a zero unit inside; the read stops at that zero, so the units after it
  // never appear.
  access.text = std::u16string(u"olá\0lixo", 8);
  EXPECT_EQ(clipboard.readText().value(), "olá");
}

TEST_F(ClipboardTest, BusyClipboardIsReported) {
  access.busy = true;
  // The same message comes back for a read and for a write.
  EXPECT_EQ(clipboard.readText().error().message(), "não foi possível abrir a área de transferência");
  EXPECT_EQ(clipboard.writeText("x").error().message(),
            "não foi possível abrir a área de transferência");
}

TEST_F(ClipboardTest, WriteHandsOverUtf16WithTerminator) {
  ASSERT_TRUE(clipboard.writeText("é😀").ok());
  ASSERT_EQ(access.puts.size(), 1u);
  EXPECT_EQ(access.puts[0].format, ClipFormat::UnicodeText);
  // Eight bytes: one unit for the first character, two for the surrogate pair and one for the
  // terminator, at two bytes each.
  EXPECT_EQ(access.puts[0].bytes, std::string("\xE9\x00\x3D\xD8\x00\xDE\x00\x00", 8));
}

TEST_F(ClipboardTest, RefusedTextLeavesTheClipboardUntouched) {
  // Empty text, one code point over the limit, and an embedded zero: each is refused, and opens
  // stays 0, so checks precede opening.
  for (const std::string& text : {std::string(), std::string(kClipboardTextLimit + 1, 'a'),
                                  std::string("a\0b", 3)}) {
    EXPECT_FALSE(clipboard.writeText(text).ok());
  }
  EXPECT_EQ(access.opens, 0);
}

TEST(ClipboardLogonScreen, EveryOperationRefusedWithoutOpening) {
  FakeClipboardAccess access;
  FakeHostFiles files;
  files.addFile(u"C:\\Users\\a.txt", 1);
  // With true, every operation is refused with one message, and the clipboard is never opened.
  Clipboard clipboard(access, files, testing::fakePathRules(), true);
  const std::string msg = "área de transferência indisponível no modo serviço";
  EXPECT_EQ(clipboard.readText().error().message(), msg);
  EXPECT_EQ(clipboard.writeText("x").error().message(), msg);
  EXPECT_EQ(clipboard.readFiles().error().message(), msg);
  EXPECT_EQ(clipboard.writeFiles({u"C:\\Users\\a.txt"}).error().message(), msg);
  EXPECT_EQ(access.opens, 0);
}

TEST_F(ClipboardTest, ValidateHostFile) {
  files.addFile(u"C:\\Users\\ana\\a.txt", 3);
  files.addFile(u"C:\\Windows\\notepad.exe", 3);
  files.addFolder(u"C:\\Users\\ana");
  // The system resolves a relative path against the working folder; the lexical test alone would
  // let this one through.
  files.addFile(u"notas.txt", 3);
  // notas.txt exists both as a relative entry and under the system folder. The case list expects
  // the relative name refused as a system folder, so the block check sees where the system would
  // resolve it.
  files.addFile(u"C:\\Windows\\System32\\notas.txt", 3);
  struct Case {
    const char* path;
    const char16_t* result;  // null: refused with `error`
    const char* error;
  };
  // Cases cover empty and blank input, trimming and separator cleaning, a case-insensitive
  // system-folder match, a folder given as a file, and a missing file.
  const Case cases[] = {
      {"", nullptr, "arquivo não informado"},
      {" \t ", nullptr, "arquivo não informado"},
      {"  C:/Users//ana/a.txt ", u"C:\\Users\\ana\\a.txt", nullptr},
      {"C:\\Windows\\notepad.exe", nullptr, "pasta de sistema bloqueada"},
      {"c:\\windows\\NOTEPAD.EXE", nullptr, "pasta de sistema bloqueada"},
      {"notas.txt", nullptr, "pasta de sistema bloqueada"},
      {"C:\\Users\\ana", nullptr, "o arquivo não existe no cliente"},
      {"C:\\Users\\ana\\b.txt", nullptr, "o arquivo não existe no cliente"},
  };
  for (const Case& c : cases) {
    Result<HostPath> r = clipboard.validateHostFile(c.path);
    if (c.result != nullptr) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(r.value(), c.result) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST_F(ClipboardTest, RelativePathIsStoredWhole) {
  // A relative name resolves against the working folder, and the result is stored as the full
  // path.
  files.workingFolder = u"C:\\Users\\ana";
  files.addFile(u"C:\\Users\\ana\\a.txt", 3);
  files.addFile(u"a.txt", 3);
  Result<HostPath> r = clipboard.validateHostFile("a.txt");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), u"C:\\Users\\ana\\a.txt");
}

TEST_F(ClipboardTest, U0000IsRefusedBeforeAnyFileSystemCall) {
  files.addFile(u"C:\\Users\\ana\\a.txt", 3);
  // 24 bytes, with a zero unit and ".exe" after the real name. The path is refused as missing with
  // no file system call, so the part before the zero never reaches a.txt.
  Result<HostPath> r = clipboard.validateHostFile(std::string("C:\\Users\\ana\\a.txt\0.exe", 24));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "o arquivo não existe no cliente");
  EXPECT_EQ(files.calls, 0);
}

TEST_F(ClipboardTest, WriteFilesChecksInOrder) {
  files.addFile(u"C:\\Users\\a.txt", 1);
  files.addFolder(u"C:\\Users\\pasta");
  struct Case {
    std::vector<HostPath> paths;
    const char* error;
  };
  // Each case fails a different check: empty list, 33 paths over the limit of 32, a folder among
  // files, a missing file, and a zero unit. The zero-unit path gets its own message even though no
  // such file exists.
  const Case cases[] = {
      {{}, "nenhum arquivo para copiar"},
      {std::vector<HostPath>(33, u"C:\\Users\\a.txt"), "selecione no máximo 32 arquivos"},
      {{u"C:\\Users\\a.txt", u"C:\\Users\\pasta"}, "o arquivo não está disponível para colocar no clipboard"},
      {{u"C:\\Users\\falta.txt"}, "o arquivo não está disponível para colocar no clipboard"},
      {{u"C:\\Users\\a.txt", HostPath(u"C:\\Users\\a.txt\0x", 17)}, "caminho com caracteres inválidos"},
  };
  for (const Case& c : cases) {
    Status s = clipboard.writeFiles(c.paths);
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_TRUE(access.puts.empty());

  // Thirty-two is allowed, and each path goes on the list cleaned.
  files.addFile(u"C:/Users//a.txt", 1);
  // Thirty-two copies of the uncleaned path are accepted, and the blob written equals one built
  // from the cleaned path.
  ASSERT_TRUE(clipboard.writeFiles(std::vector<HostPath>(32, u"C:/Users//a.txt")).ok());
  ASSERT_EQ(access.puts.size(), 1u);
  EXPECT_EQ(access.puts[0].format, ClipFormat::FileDrop);
  EXPECT_EQ(access.puts[0].bytes,
            dropFilesBlob(std::vector<HostPath>(32, u"C:\\Users\\a.txt")).value());
}

TEST_F(ClipboardTest, ReadFilesPassesTheListOn) {
  // Two files and one folder come back unchanged.
  access.fileList = {{u"C:\\a.txt", u"C:\\b.txt"}, 1};
  Result<FileList> r = clipboard.readFiles();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().files.size(), 2u);
  EXPECT_EQ(r.value().folders, 1);
}

}  // namespace
}  // namespace kestrava
