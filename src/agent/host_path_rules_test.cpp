/*
 * Checks the system-folder test against a fixed environment map, and checks that the host rules
 * clean a path of UTF-16 units without dropping a lone surrogate.
 */
#include "agent/host_path_rules.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrava {
namespace {

TEST(SystemFolderPath, RootsAndSystemFoldersWholeElements) {
  // ProgramFiles has forward slashes and a trailing slash, so it matches only once cleaned.
  // ProgramData is empty and ProgramFiles(x86) is absent, so the env lambda returns empty text for
  // both and both are skipped.
  const std::map<std::string, std::string> vars{{"WINDIR", "C:\\Windows"},
                                                {"ProgramFiles", "C:/Program Files/"},
                                                {"ProgramData", ""}};
  const auto env = [&vars](const char* n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
  struct Case {
    const char* path;
    bool system;
  };
  // C: alone cleans to at most three bytes and counts as a root. The case with .. is expected to
  // be true because cleaning resolves it before the comparison.
  const Case cases[] = {
      {"C:\\", true},          {"C:", true},
      {"D:\\", true},          {"c:\\windows", true},
      {"C:\\WINDOWS\\System32\\notepad.exe", true},
      {"c:\\program files\\app\\a.txt", true},
      {"C:\\Windows2\\a.txt", false},
      {"C:\\Program Files Extra\\a.txt", false},
      {"C:\\Users\\ana\\a.txt", false},
      {"C:\\Users\\..\\Windows\\a.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isSystemFolderPath(c.path, env), c.system) << c.path;
}

TEST(HostPathRules, CleaningKeepsUnpairedSurrogates) {
  const PathRules rules = hostPathRules();
  // The lone 0xDC01 follows a doubled slash; the expected result collapses the slashes into one
  // backslash and keeps the unit unchanged.
  const HostPath odd{u'C', u':', u'/', u'a', u'/', u'/', 0xDC01, u'.', u't'};
  EXPECT_EQ(rules.cleanPath(odd), (HostPath{u'C', u':', u'\\', u'a', u'\\', 0xDC01, u'.', u't'}));
}

}  // namespace
}  // namespace kestrava
