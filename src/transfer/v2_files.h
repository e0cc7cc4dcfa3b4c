// What the second transfer protocol needs of the file system, behind one interface so the
// protocol can be driven over an in-memory layer with injected faults. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrava {

// A download source, open with read, write and delete sharing. Closed on destruction.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  // Up to `n` bytes at `offset`; fewer only at the end of the file.
  virtual Result<std::size_t> readAt(std::int64_t offset, char* buf, std::size_t n) = 0;
};

// The ".part" of an upload. Each write is one unbuffered write, so an acknowledged chunk has
// reached the operating system.
class PartFile {
 public:
  virtual ~PartFile() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Result<std::size_t> readAt(std::int64_t offset, char* buf, std::size_t n) = 0;
  // Checked: a failed close means the bytes may not be there.
  virtual Status close() = 0;
};

struct OpenedSource {
  std::unique_ptr<SourceFile> file;
  std::int64_t size = 0;
  bool diskFile = false;  // false: a folder, a device, a pipe, or details unreadable
};

class TransferFiles {
 public:
  virtual ~TransferFiles() = default;

  virtual Result<OpenedSource> openSource(const std::string& path) = 0;
  // Size of a regular disk file; nothing when missing or anything else.
  virtual std::optional<std::int64_t> fileSize(const std::string& path) = 0;
  // A small file read whole (the resume record).
  virtual Result<std::string> readSmall(const std::string& path) = 0;
  // Written under a temporary name in the same folder and renamed over `path`.
  virtual Status replaceSmall(const std::string& path, std::string_view bytes) = 0;
  // A missing file is no error.
  virtual Status remove(const std::string& path) = 0;
  // The old entry removed, then created new (never through a planted link).
  virtual Result<std::unique_ptr<PartFile>> createPart(const std::string& path) = 0;
  // An existing part opened to append, only when it is a disk file with one link, lying in
  // `folder`, of exactly `size` bytes; else an error and the caller starts over.
  virtual Result<std::unique_ptr<PartFile>> reopenPart(const std::string& path,
                                                       const std::string& folder,
                                                       std::int64_t size) = 0;
  // One attempt, replacing `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // `from` copied over `to` (checked like reopenPart when it exists); a failed copy leaves no
  // file at `to`.
  virtual Status copyOver(const std::string& from, const std::string& to,
                          const std::string& folder) = 0;
};

#ifdef _WIN32
std::unique_ptr<TransferFiles> newWindowsTransferFiles();
#endif

}  // namespace kestrava
