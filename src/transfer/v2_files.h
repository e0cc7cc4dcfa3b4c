// What the second transfer protocol does with files, made of the transfers' one file layer
// (safe_file.h): nothing here opens a path by itself, so the same link and device rules hold for
// both protocols, and the protocol runs in tests over FakeFileSystem. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transfer/safe_file.h"

namespace kestrava {

class TransferFiles {
 public:
  explicit TransferFiles(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}

  // A disk file to send; anything else is refused with kNotAFile.
  Result<std::unique_ptr<ReadableFile>> openSource(const std::string& path);
  // Size of a disk file; nothing when missing or anything else.
  std::optional<std::int64_t> fileSize(const std::string& path);
  // A small file read whole (the resume record).
  Result<std::string> readSmall(const std::string& path);
  // Written and flushed under a temporary name in the same folder, then renamed over `path`.
  Status replaceSmall(const std::string& path, std::string_view bytes);
  // The entry is first replaced by a new file of ours, so a link planted there goes without
  // what it points to. A missing file is no error.
  Status remove(const std::string& path);
  // A new, empty file; whatever was at `path` is replaced, never opened.
  Result<std::unique_ptr<WritableFile>> createPart(const std::string& path);
  // An existing part opened to append, only when it is a disk file with one link, lying in
  // `folder`, of exactly `size` bytes; else an error and the caller starts over.
  Result<std::unique_ptr<WritableFile>> reopenPart(const std::string& path, const std::string& folder,
                                                   std::int64_t size);
  // One attempt, replacing `to`.
  Status rename(const std::string& from, const std::string& to);
  // `from` copied over `to` (checked like reopenPart when it exists) and flushed; a failed copy
  // leaves no file at `to`.
  Status copyOver(const std::string& from, const std::string& to, const std::string& folder);

 private:
  std::shared_ptr<FileSystem> fs_;
};

#ifdef _WIN32
inline std::unique_ptr<TransferFiles> newWindowsTransferFiles() {
  return std::make_unique<TransferFiles>(systemFileSystem());
}
#endif

}  // namespace kestrava
