// A clipboard and a file system in memory for tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"

namespace kestrava::testing {

// Every call increments opens, even when busy makes it fail with the real open error's text.
// putBlock records the format and a copy of the bytes and ignores the messages.
class FakeClipboardAccess : public ClipboardAccess {
 public:
  Result<std::optional<std::u16string>> readTextBlock() override {
    ++opens;
    if (busy) return Error("não foi possível abrir a área de transferência");
    return text;
  }
  Result<FileList> readFileList() override {
    ++opens;
    if (busy) return Error("não foi possível abrir a área de transferência");
    return fileList;
  }
  Status putBlock(ClipFormat format, std::string_view bytes, BlockMessages) override {
    ++opens;
    if (busy) return Error("não foi possível abrir a área de transferência");
    puts.push_back({format, std::string(bytes)});
    return {};
  }

  struct Put {
    ClipFormat format;
    std::string bytes;
  };
  bool busy = false;
  int opens = 0;
  std::optional<std::u16string> text;
  FileList fileList;
  std::vector<Put> puts;
};

class FakeHostFiles : public HostFiles {
 public:
  // A path with a drive letter and a separator is kept as it is; anything else is joined to
  // workingFolder with a backslash, unnormalised, so "a.txt" gives "C:\Windows\System32\a.txt".
  std::optional<HostPath> fullPath(const HostPath& path) const override {
    std::lock_guard lock(mu);
    ++calls;
    const bool absolute = path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
    return absolute ? path : workingFolder + u"\\" + path;
  }
  std::optional<FileFacts> details(const HostPath& path) const override {
    std::lock_guard lock(mu);
    ++calls;
    // The lookup is exact, so case and separators must match the added entry.
    auto it = entries.find(path);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void addFile(const HostPath& path, std::int64_t size) {
    std::lock_guard lock(mu);
    entries[path] = {.regular = true, .folder = false, .size = size};
  }
  void addFolder(const HostPath& path) {
    std::lock_guard lock(mu);
    entries[path] = {.regular = false, .folder = true, .size = 0};
  }

  HostPath workingFolder = u"C:\\Windows\\System32";
  // Mutable because the const lookups count themselves; mu guards calls and entries for use from
  // several threads.
  mutable int calls = 0;
  mutable std::mutex mu;
  std::map<HostPath, FileFacts> entries;
};

// Cleaning turns slashes into backslashes and collapses doubled separators; the system folders
// are C:\Windows and C:\Program Files, case-insensitively.
inline PathRules fakePathRules() {
  PathRules r;
  r.clean = [](std::string_view p) {
    std::string out;
    for (char c : p) {
      if (c == '/') c = '\\';
      // A separator following another is dropped: "a//b" and "a\\/b" both give "a\b".
      if (c == '\\' && !out.empty() && out.back() == '\\') continue;
      out += c;
    }
    return out;
  };
  r.isSystemPath = [](std::string_view p) {
    std::string up;
    // Only ASCII a–z is raised.
    for (char c : p) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    // A path of three characters or fewer, such as a bare drive "C:\", counts as a system path.
    if (up.size() <= 3) return true;
    for (std::string_view sys : {"C:\\WINDOWS", "C:\\PROGRAM FILES"}) {
      // The prefix must be followed by a backslash, so "C:\WindowsOld" is not a system path.
      if (up == sys || (up.starts_with(sys) && up.size() > sys.size() && up[sys.size()] == '\\'))
        return true;
    }
    return false;
  };
  return r;
}

}  // namespace kestrava::testing
