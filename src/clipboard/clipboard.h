// The customer's clipboard as the technician uses it: its text, its file list, and the check of
// a customer-side file to put on it. The checks and conversions are here; the platform reaches
// the clipboard through ClipboardAccess and the file system through HostFiles.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrava {

// Paths are kept as the system gives them (UTF-16), so that a name that is not valid UTF-8 still
// names its file.
using HostPath = std::u16string;

struct FileList {
  std::vector<HostPath> files;
  int folders = 0;
};

// The texts of one kind of block's hand-over failures.
struct BlockMessages {
  const char* noMemory;
  const char* cannotLock;
};

enum class ClipFormat { UnicodeText, FileDrop };

// The desktop's clipboard, opened with the agent window as owner for each call and closed before
// it returns. Not retried: a busy clipboard is reported.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // The units of the text block, at most clipboardReadWindow(its size) of them, never past its
  // end; nullopt when there is no text on the clipboard.
  virtual Result<std::optional<std::u16string>> readTextBlock() = 0;
  // The file drop list (at most kClipboardMaxFiles entries, folders counted, paths cleaned); an
  // empty list when there is none.
  virtual Result<FileList> readFileList() = 0;
  // Replaces the clipboard's content with one block of `bytes`; every failure leaves no memory
  // allocated.
  virtual Status putBlock(ClipFormat format, std::string_view bytes, BlockMessages messages) = 0;
};

struct FileFacts {
  bool regular = false;
  bool folder = false;
  std::int64_t size = 0;
};

// What the clipboard needs of the file system.
class HostFiles {
 public:
  virtual ~HostFiles() = default;
  // The absolute form of a path (relative to the working folder); nullopt when it has none.
  virtual std::optional<HostPath> fullPath(const HostPath& path) const = 0;
  // nullopt when the path's details cannot be read.
  virtual std::optional<FileFacts> details(const HostPath& path) const = 0;
};

// The Windows path rules the clipboard shares with the file transfer, handed in by the agent.
struct PathRules {
  std::function<std::string(std::string_view)> clean;
  std::function<bool(std::string_view)> isSystemPath;

  HostPath cleanPath(const HostPath& path) const;
};

class Clipboard {
 public:
  // In logon-screen mode every operation is refused before the clipboard is touched.
  Clipboard(ClipboardAccess& access, const HostFiles& files, PathRules rules, bool logonScreen);

  Result<std::string> readText();
  Status writeText(std::string_view text);
  Result<FileList> readFiles();
  Status writeFiles(const std::vector<HostPath>& paths);
  // The cleaned absolute path of a file the technician names, or why it cannot be used.
  Result<HostPath> validateHostFile(std::string_view path) const;

  const HostFiles& files() const { return files_; }

 private:
  ClipboardAccess& access_;
  const HostFiles& files_;
  const PathRules rules_;
  const bool logonScreen_;
};

}  // namespace kestrava
