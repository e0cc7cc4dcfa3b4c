/*
 * Tests the pure path helpers behind file transfers: drive lists from a bit mask, lexical cleaning
 * and joining of Windows paths, choosing the transfers folder and desktop, refusing relative
 * paths, matching system folders, device names, file-name cleaning, base names and new-folder
 * checks. The environment and home folder are passed in as callbacks, here lambdas over a
 * std::map, so no real environment is read. Most tests are tables of input and expected output,
 * and each failure message carries the input that failed.
 */
#include "transfer/transfer_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrava {
namespace {

TEST(DrivesFromMask, LettersInAscendingBitOrder) {
  // 0b1101 sets bits 0, 2 and 3, giving A, C and D; bit 1 is clear, so B is skipped rather than
  // left as a gap.
  EXPECT_EQ(drivesFromMask(0b1101), (std::vector<std::string>{"A:\\", "C:\\", "D:\\"}));
  // Bit 25 is the 26th and last letter, so it alone yields Z.
  EXPECT_EQ(drivesFromMask(1u << 25), (std::vector<std::string>{"Z:\\"}));
  EXPECT_TRUE(drivesFromMask(0).empty());
  // 0xFC000000 sets only bits 26 to 31, all past Z, so nothing is listed even though the mask is
  // non-zero.
  EXPECT_TRUE(drivesFromMask(0xFC000000u).empty());  // bits above Z are not drives
}

TEST(CleanWindowsPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Separators become backslashes, repeated separators and "." elements drop, and ".." removes the
  // element before it. At a root ".." has nothing to climb to, and in a relative path a leading
  // ".." it cannot cancel is kept. An element that would read as a drive once it comes first gets
  // a ".\" prefix.
  const Case cases[] = {
      {"C:/Users/../Windows", "C:\\Windows"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"C:\\a\\\\b\\.\\c\\", "C:\\a\\b\\c"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"..\\Windows", "..\\Windows"},
      {"a\\..\\..\\b", "..\\b"},
      {"a\\..", "."},
      {"", "."},
      {"\\\\", "\\"},
      {"/x/./y/", "\\x\\y"},
      {"C:relative\\..\\z", "C:z"},
      {"\\\\server\\share\\dir\\..\\f", "\\\\server\\share\\f"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"C:\\dados\\copia..velha", "C:\\dados\\copia..velha"},
      // A relative path never cleans into one that names a drive.
      {"a\\..\\C:\\Windows", ".\\C:\\Windows"},
      {".\\C:", ".\\C:"},
      {"x/../d:evil", ".\\d:evil"},
      {".\\ab:c", "ab:c"},
  };
  // The input is streamed into the failure message so a failing row can be found in the table.
  for (const Case& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.out) << c.in;
}

// An empty first part adds no leading separator, so the result stays relative. All-empty parts
// give "", unlike cleaning "" alone, which gives ".".
TEST(JoinWindowsPath, SkipsEmptyPartsAndCleans) {
  EXPECT_EQ(joinWindowsPath({"C:\\Users\\Public", "Kestrava_Transfers"}), "C:\\Users\\Public\\Kestrava_Transfers");
  EXPECT_EQ(joinWindowsPath({"C:\\Users\\Ana\\", "Downloads", "Kestrava_Transfers"}),
            "C:\\Users\\Ana\\Downloads\\Kestrava_Transfers");
  EXPECT_EQ(joinWindowsPath({"", "Downloads", "Kestrava_Transfers"}), "Downloads\\Kestrava_Transfers");
  EXPECT_EQ(joinWindowsPath({"", ""}), "");
}

// Lookup order: the override variable taken verbatim and not cleaned, then PUBLIC, then
// USERPROFILE plus Downloads, then the home callback plus Downloads. An empty value counts as
// unset, and the home callback is not used while USERPROFILE has a value.
TEST(TransfersDir, FirstRuleThatHasAValueWins) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string home;
    std::string want;
  };
  const Case cases[] = {
      {"override taken verbatim", {{"KESTRAVA_TRANSFERS_DIR", "D:/x/../y/"}, {"PUBLIC", "C:\\Users\\Public"}}, "",
       "D:/x/../y/"},
      {"public folder", {{"PUBLIC", "C:\\Users\\Public"}, {"USERPROFILE", "C:\\Users\\Ana"}}, "",
       "C:\\Users\\Public\\Kestrava_Transfers"},
      {"empty override is unset", {{"KESTRAVA_TRANSFERS_DIR", ""}, {"PUBLIC", "C:/Users/Public/"}}, "",
       "C:\\Users\\Public\\Kestrava_Transfers"},
      {"profile downloads", {{"USERPROFILE", "C:\\Users\\Ana"}}, "C:\\ignored",
       "C:\\Users\\Ana\\Downloads\\Kestrava_Transfers"},
      {"home folder when no profile variable", {}, "C:\\Users\\Bia", "C:\\Users\\Bia\\Downloads\\Kestrava_Transfers"},
  };
  for (const Case& c : cases) {
    // A name missing from the map reads as an empty string, which is how the functions under test
    // see an unset variable.
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(transfersDirFrom(env, [&] { return c.home; }), c.want) << c.what;
  }
}

// The empty entry in the system-folder list lets tests check that empty entries never match
// anything.
PathFacts testFacts() {
  return {"C:\\Users\\Ana\\Desktop",
          {"C:\\Windows", "C:\\Program Files", "", "C:\\ProgramData"}};
}

TEST(PathFacts, DesktopAndSystemFoldersFromTheEnvironment) {
  const std::map<std::string, std::string> vars = {
      {"USERPROFILE", "C:\\Users\\Ana"}, {"WINDIR", "C:\\Windows"}, {"ProgramFiles", "C:\\Program Files"},
      {"ProgramData", "C:\\ProgramData"}};
  auto env = [&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  // The desktop is USERPROFILE plus Desktop, and the system folders keep their order, with the
  // empty third entry kept rather than dropped.
  const PathFacts f = pathFactsFrom(env, [] { return std::string("C:\\home"); });
  EXPECT_EQ(f.desktop, "C:\\Users\\Ana\\Desktop");
  EXPECT_EQ(f.systemFolders, (std::vector<std::string>{"C:\\Windows", "C:\\Program Files", "", "C:\\ProgramData"}));
  // With no profile variable, the desktop comes from the home callback instead.
  auto noProfile = [](const char*) { return std::string(); };
  EXPECT_EQ(pathFactsFrom(noProfile, [] { return std::string("C:\\home"); }).desktop, "C:\\home\\Desktop");
}

TEST(SanitizePath, CleansAndRefusesAnyDoubleDot) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // An empty input becomes the desktop. Otherwise the path is cleaned first, and it is refused if
  // the cleaned text still holds "..". So "C:\..\..\x" passes as "C:\x", while "copia..velha" is
  // refused even though its ".." sits inside a name.
  const Case cases[] = {
      {"", "C:\\Users\\Ana\\Desktop"},
      {"C:/Users/../Windows", "C:\\Windows"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"\\\\srv\\share\\dir\\..\\f", "\\\\srv\\share\\f"},
      {"Docs\\", "Docs"},
      {"C:\\a\\b:stream", "C:\\a\\b:stream"},
      {"..\\Windows", nullptr},
      {"../../etc", nullptr},
      {"a\\..\\..\\b", nullptr},
      {"C:..\\x", nullptr},
      {"C:\\dados\\copia..velha", nullptr},
      {"\\\\srv\\share\\..\\..\\x..y", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> r = sanitizePath(c.in, testFacts());
    if (c.out == nullptr) {
      ASSERT_FALSE(r) << c.in;
      // Every refusal carries the same message, whatever made the path relative.
      EXPECT_EQ(r.error().message(), "ACESSO NEGADO: Caminho relativo não permitido");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r.value(), c.out) << c.in;
    }
  }
}

TEST(IsSystemPath, RootsShortPathsAndSystemFoldersByWholeElement) {
  const std::vector<std::string> sys = testFacts().systemFolders;
  struct Case {
    const char* path;
    bool system;
  };
  // Drive roots and bare drives always count as system paths. Folder matching ignores case, the
  // kind of separator and a trailing separator, and compares whole elements: "C:\Windows2" and
  // "Program Files Extra" do not match. A UNC share does not count.
  const Case cases[] = {
      {"C:\\", true},
      {"C:", true},
      {"d:/", true},
      {"c:\\windows", true},
      {"C:\\WINDOWS\\System32", true},
      {"C:/Windows/", true},
      {"c:\\program files\\app", true},
      {"C:\\ProgramData\\x", true},
      {"C:\\Windows2", false},
      {"C:\\Program Files Extra", false},
      {"C:\\Users\\Ana", false},
      {"\\\\srv\\share", false},
      // Text only: these reach C:\Windows from some working folder, which the manager checks.
      {"windows", false},
      {"\\Windows", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSystemPath(c.path, sys), c.system) << c.path;
  // A list holding only empty entries marks nothing, so an unset variable cannot turn every path
  // into a system path.
  EXPECT_FALSE(isSystemPath("C:\\Windows", {"", ""}));
}

TEST(ReservedDeviceNames, AnyCaseExtensionAndTrailingDotsOrSpaces) {
  // The name up to the first dot, with trailing dots and spaces ignored, is compared in any case.
  // It is compared against CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM or LPT followed by one
  // digit 0 to 9 or by one of the escaped UTF-8 sequences in this list.
  for (const char* name : {"CON", "con", "Prn", "aux", "NUL", "nul.txt", "NUL ", "nul.", "nul. . ", "NUL .txt",
                           "COM0", "Com1", "com9.log", "LPT0", "lpt9.tar.gz", "CONIN$", "conout$.txt",
                           "COM\xC2\xB9", "lpt\xC2\xB3.txt"})
    EXPECT_TRUE(isReservedDeviceName(name)) << name;
  // Only the exact device word counts: extra letters, COM10, a bare COM or LPT, CONIN without "$",
  // an empty name and ".nul" (whose part before the dot is empty) are all ordinary names.
  for (const char* name : {"CONSOLE", "COM10", "nul_", "_nul.txt", "LPT", "xnul", "COMA", "com", "", "CONIN",
                           "COM\xC2\xB4", ".nul"})
    EXPECT_FALSE(isReservedDeviceName(name)) << name;
  // Only a reserved name gets the "_" prefix; "nota.txt" comes back unchanged.
  EXPECT_EQ(defuseDeviceName("nul.txt"), "_nul.txt");
  EXPECT_EQ(defuseDeviceName("COM1"), "_COM1");
  EXPECT_EQ(defuseDeviceName("nota.txt"), "nota.txt");
}

TEST(SanitizeFileName, BaseNameReservedCharactersAndWhatWindowsWouldDrop) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the last element after either separator is kept, and a "C:" prefix is dropped. The
  // characters < > " * : ? | each become "_", control characters are removed, and spaces around
  // the name plus trailing dots and spaces are trimmed. A name left as "." or ".." becomes empty.
  const Case cases[] = {
      {"..\\..\\x.txt", "x.txt"},
      {"../../x.txt", "x.txt"},
      {"C:\\temp\\a<b>.txt", "a_b_.txt"},
      {"  nota.txt  ", "nota.txt"},
      {"\\\\\\", ""},
      {"C:", ""},
      {"..", ""},
      {".", ""},
      {"   ", ""},
      {"C:evil.txt", "evil.txt"},
      {"file.txt:stream", "file.txt_stream"},
      {"a\"*:?|b", "a_____b"},
      {"x\ty\x01z", "xyz"},
      {"relatório.pdf", "relatório.pdf"},
      // Windows would create "nota.txt" and the reply would name another file.
      {"nota.txt. . ", "nota.txt"},
      {"nota.txt...", "nota.txt"},
      {"...", ""},
      {". .", ""},
      {"dir\\nul.txt", "nul.txt"},  // device names are left to the caller
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeFileName(c.in), c.out) << c.in;
}

TEST(WindowsBaseName, LastElementNeverTheDrive) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Trailing separators are ignored. A root, a bare drive or a UNC share root gives "\", an empty
  // path gives ".", and ".." is returned as it is.
  const Case cases[] = {{"", "."},          {"\\\\", "\\"},        {"C:", "\\"},     {"C:\\", "\\"},
                        {"C:x", "x"},       {"C:\\a\\b\\", "b"},   {"a/b", "b"},     {"..", ".."},
                        {"\\\\h\\s", "\\"}, {"\\\\h\\s\\f", "f"}};
  for (const Case& c : cases) EXPECT_EQ(windowsBaseName(c.in), c.out) << c.in;
}

TEST(NewFolderName, ChecksInOrder) {
  struct Case {
    const char* name;
    const char* error;  // nullptr: accepted
  };
  // The expected messages must match the checker's text exactly, including the list of forbidden
  // characters.
  const char* kReserved = "nome de pasta inválido (não use \\ / : * ? \" < > |)";
  // Order: empty, "." or ".." first, then forbidden or control characters, then a trailing dot,
  // then device names. "a|b." is therefore reported for its character, and "console" passes
  // because only the exact device word is reserved.
  const Case cases[] = {
      {"", "nome de pasta inválido"},
      {".", "nome de pasta inválido"},
      {"..", "nome de pasta inválido"},
      {"a:b", kReserved},
      {"a\\b", kReserved},
      {"a/b", kReserved},
      {"a|b.", kReserved},  // the characters are checked before the dot
      {"tab\there", kReserved},
      {"relatório.", "o nome da pasta não pode terminar com ponto"},
      {"...", "o nome da pasta não pode terminar com ponto"},
      {"CON", "nome de pasta reservado pelo Windows"},
      {"lpt1.txt", "nome de pasta reservado pelo Windows"},
      {"Nova pasta", nullptr},
      {"console", nullptr},
  };
  for (const Case& c : cases) {
    Status s = checkNewFolderName(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrava
