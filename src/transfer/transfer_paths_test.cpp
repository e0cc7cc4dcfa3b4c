#include "transfer/transfer_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrava {
namespace {

TEST(DrivesFromMask, LettersInAscendingBitOrder) {
  EXPECT_EQ(drivesFromMask(0b1101), (std::vector<std::string>{"A:\\", "C:\\", "D:\\"}));
  EXPECT_EQ(drivesFromMask(1u << 25), (std::vector<std::string>{"Z:\\"}));
  EXPECT_TRUE(drivesFromMask(0).empty());
  EXPECT_TRUE(drivesFromMask(0xFC000000u).empty());  // bits above Z are not drives
}

TEST(CleanWindowsPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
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
  for (const Case& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.out) << c.in;
}

TEST(JoinWindowsPath, SkipsEmptyPartsAndCleans) {
  EXPECT_EQ(joinWindowsPath({"C:\\Users\\Public", "Kestrava_Transfers"}), "C:\\Users\\Public\\Kestrava_Transfers");
  EXPECT_EQ(joinWindowsPath({"C:\\Users\\Ana\\", "Downloads", "Kestrava_Transfers"}),
            "C:\\Users\\Ana\\Downloads\\Kestrava_Transfers");
  EXPECT_EQ(joinWindowsPath({"", "Downloads", "Kestrava_Transfers"}), "Downloads\\Kestrava_Transfers");
  EXPECT_EQ(joinWindowsPath({"", ""}), "");
}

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
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(transfersDirFrom(env, [&] { return c.home; }), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kestrava
