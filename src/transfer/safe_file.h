// The file layer of the transfers: every file and folder the technician reaches is opened,
// created or listed through this interface. The Windows one (safe_file_win.cpp) refuses what is
// not a plain disk file and does not follow links planted where files are created; tests hand
// in FakeFileSystem (fake_file_system.h) to inject faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrava {

inline constexpr const char* kNotAFile = "O alvo não é um arquivo";

enum class EntryKind { Missing, File, Folder, Other };

// A file being written. Every write hands its bytes to the system in one call, without a buffer
// of ours, so a successful write means the system has them.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status write(std::string_view bytes) = 0;
  // Down to the disk.
  virtual Status flush() = 0;
  virtual Result<std::uint64_t> size() = 0;
  // Up to into.size() bytes at `offset` of what is written so far; the next write still appends.
  virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) = 0;
  // Closes and reports a failed close (the destructor closes and drops it).
  virtual Status close() = 0;
};

// A disk file opened for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The size when it was opened.
  virtual std::uint64_t size() const = 0;
  // Up to into.size() bytes; 0 at the end.
  virtual Result<std::size_t> read(std::span<char> into) = 0;
  // Up to into.size() bytes at `offset`, for re-sends; `read` goes on from where it was.
  virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) = 0;
  // Whether the size or last-write time now differs from when it was opened: someone wrote to
  // it meanwhile (an error when the system cannot tell).
  virtual Result<bool> changedSinceOpen() = 0;
};

// One entry of a folder as the system describes it.
struct FolderEntry {
  std::string name;
  std::int64_t size = 0;
  bool isDir = false;
  std::string modTime;  // "dd/mm/yyyy hh:mm", local time
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual EntryKind kind(const std::string& path) = 0;
  // The absolute path the system makes of `path` (against the working folder), without
  // resolving links.
  virtual Result<std::string> fullPath(const std::string& path) = 0;
  // The path of the existing entry after every link and junction on the way is resolved.
  virtual Result<std::string> finalPath(const std::string& path) = 0;

  // One folder; its parent must exist.
  virtual Status createFolder(const std::string& path) = 0;
  // The folder and any missing parents.
  virtual Status createFolders(const std::string& path) = 0;
  // Entries in the order the system gives them; "." and ".." are left out.
  virtual Result<std::vector<FolderEntry>> listFolder(const std::string& path) = 0;

  // A disk file, shared for read, write and delete so files in use can be read; anything else
  // (folder, device, pipe) is refused with kNotAFile.
  virtual Result<std::unique_ptr<ReadableFile>> openRead(const std::string& path) = 0;
  // A new, empty disk file. An entry of that name (a planted link included) is replaced by a new
  // file renamed over it, never opened, so what a link points to is untouched; a device name is
  // refused.
  virtual Result<std::unique_ptr<WritableFile>> createNew(const std::string& path) = 0;
  // An existing file to append to, accepted only when it is a disk file with one link whose
  // final path lies directly in the final path of `folder`.
  virtual Result<std::unique_ptr<WritableFile>> openExisting(const std::string& path,
                                                             const std::string& folder) = 0;
  // An existing file emptied to be written again, checked like openExisting. Shared for read,
  // write and delete: it is written when someone holding it open kept a rename from replacing it.
  virtual Result<std::unique_ptr<WritableFile>> overwriteExisting(const std::string& path,
                                                                  const std::string& folder) = 0;

  // Under Wine, removing a symbolic link removes the file it points to: only for files this
  // agent created itself.
  virtual Status remove(const std::string& path) = 0;
  // Replaces an existing `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
};

#ifdef _WIN32
std::shared_ptr<FileSystem> systemFileSystem();
#endif

// The final path text as Windows reports it, made an ordinary path: "\\?\C:\x" is "C:\x" and
// "\\?\UNC\host\share" is "\\host\share".
std::string plainFinalPath(std::string_view reported);

}  // namespace kestrava
