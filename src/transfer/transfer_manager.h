// The file transfer manager: created once at start-up, shared by every session. It owns the
// transfer folder (created at construction) and answers the folder operations the technician
// asks for through the path rules and the file layer.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "transfer/safe_file.h"
#include "transfer/transfer_paths.h"

namespace kestrava {

// One entry of a folder listing; travels as {"name","size","isDir","modTime"} in that order.
struct FileItem {
  std::string name;
  std::int64_t size = 0;
  bool isDir = false;
  std::string modTime;
};
nlohmann::ordered_json fileItemJson(const FileItem& item);

struct FolderListing {
  std::vector<FileItem> items;
  std::string path;  // the folder listed; empty when the path was refused
  Status status;
};

class FileTransferManager {
 public:
  // Creates `baseDir` with its parents; a failure is silent (later writes report it).
  FileTransferManager(std::string baseDir, PathFacts facts, std::shared_ptr<FileSystem> fs);
  FileTransferManager(const FileTransferManager&) = delete;
  FileTransferManager& operator=(const FileTransferManager&) = delete;
  ~FileTransferManager();

  const std::string& DefaultDir() const { return safeBaseDir_; }
  const PathFacts& pathFacts() const { return facts_; }
  FileSystem& fileSystem() const { return *fs_; }

  Result<std::string> sanitize(std::string_view path) const { return sanitizePath(path, facts_); }
  // The text test on the path, its full path and the final path of what it names (when that
  // exists): "windows" with the working folder at C:\ is C:\Windows.
  bool reachesSystemFolder(const std::string& path) const;

  // The destination folder of an upload.
  Result<std::string> resolveDestDir(std::string_view dir) const;
  // The full path of the new folder. (Not named CreateDirectory: <windows.h> makes that a macro.)
  Result<std::string> CreateFolder(std::string_view parent, std::string_view name) const;
  FolderListing ListDirectory(std::string_view path) const;

  // Download of the first protocol: `chunk` gets (index, total, base64 text, running hash) for
  // each piece of up to 64 KiB. Never more than the size found at opening is sent, so a growing
  // file ends; one that shrinks meanwhile is an error. Ends early, without error, once
  // `cancelled` says so.
  using ChunkSink = std::function<Status(std::int64_t index, std::int64_t total, const std::string& base64,
                                         const std::string& hash)>;
  Status ReadFileChunks(std::string_view path, const ChunkSink& chunk,
                        const std::function<bool()>& cancelled = {}) const;
  // Upload of the first protocol, always into the transfer folder: true when this chunk ended it.
  Result<bool> SaveUploadedChunk(std::string_view fileName, std::int64_t chunkIndex, std::int64_t totalChunks,
                                 std::string_view base64);
  // The technician's session ended: downloads of the first protocol stop (uploads stay open).
  void endPulls() { pullEpoch_.fetch_add(1); }
  std::uint64_t pullEpoch() const { return pullEpoch_.load(); }

 private:
  const std::string safeBaseDir_;
  const PathFacts facts_;
  const std::shared_ptr<FileSystem> fs_;
  std::atomic<std::uint64_t> pullEpoch_{0};

  std::mutex mu_;  // guards activeUploads_
  // A null file: that upload's write failed, and only a new chunk 0 takes it up again.
  std::map<std::string, std::unique_ptr<WritableFile>> activeUploads_;
};

#ifdef _WIN32
// The manager of this process: the transfer folder rule, the system's path facts and files.
std::unique_ptr<FileTransferManager> NewFileTransferManager();
#endif

}  // namespace kestrava
