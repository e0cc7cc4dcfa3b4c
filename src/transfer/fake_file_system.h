// An in-memory FileSystem for tests: folders, files, devices and links as plain records, and a
// switch for each operation that can fail, to prove that a failure loses and promotes nothing.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/utf.h"
#include "transfer/safe_file.h"
#include "transfer/transfer_paths.h"

namespace kestrava {

class FakeFileSystem final : public FileSystem {
 public:
  // One record per path. A link is a File-kind node whose target names another path.
  struct Node {
    EntryKind kind = EntryKind::File;
    std::string data;
    // Anything but 1 makes openExisting refuse the file.
    int links = 1;
    std::string modTime = "01/02/2025 03:04";
    std::string target;  // a link: the entry it resolves to
    bool open = false;   // held by a WritableFile
  };

  // Paths are compared after cleaning and upper-casing, as Windows does.
  static std::string key(const std::string& path) { return ToUpperAscii(cleanWindowsPath(path)); }

  // Relative, rooted and drive-relative paths are resolved against this folder.
  std::string cwd = "C:\\Users\\Ana";
  // Keyed by key(absolute(path)), so differently spelled paths that clean and upper-case the same
  // share one node.
  std::map<std::string, Node> nodes;
  std::map<std::string, std::string> spelled;  // key -> path as created (for listing names)
  // Injected faults: the operation fails with this text while it is set.
  std::optional<std::string> failWrite, failFlush, failClose, failCreate, failOpen, failRename, failRemove,
      failList, failMkdir;
  // A write fails once this many bytes have been written in total (after writing none of the chunk).
  std::optional<std::size_t> writeBudget;
  std::size_t bytesWritten = 0;
  // Counted once per writer, in release.
  int closes = 0;

  void addFolder(const std::string& path) { put(path, Node{EntryKind::Folder, {}, 1, "01/02/2025 03:04", {}, false}); }
  void addFile(const std::string& path, std::string data) {
    put(path, Node{EntryKind::File, std::move(data), 1, "01/02/2025 03:04", {}, false});
  }
  // Kind Other with no date, standing for a device entry.
  void addDevice(const std::string& path) { put(path, Node{EntryKind::Other, {}, 1, {}, {}, false}); }
  // The link node has no data of its own; find and openRead follow it to the target.
  void addLink(const std::string& path, const std::string& target) {
    put(path, Node{EntryKind::File, {}, 1, {}, target, false});
  }
  // Follows links first, so a link's lookup gives its target's node, or null when the target is
  // missing.
  Node* find(const std::string& path) {
    auto it = nodes.find(key(absolute(resolve(path))));
    return it == nodes.end() ? nullptr : &it->second;
  }
  // An empty string for a missing path, just as for an empty file.
  std::string dataOf(const std::string& path) {
    Node* n = find(path);
    return n ? n->data : std::string();
  }
  // Unlike find, this looks at the entry itself and does not follow a link.
  bool exists(const std::string& path) { return nodes.count(key(absolute(path))) != 0; }

  EntryKind kind(const std::string& path) override {
    Node* n = find(path);
    return n ? n->kind : EntryKind::Missing;
  }
  // Examples with the working folder C:\Users\Ana: "C:notes.txt" is joined onto the working
  // folder, "\tmp" becomes "C:\tmp", "\\server\share" is kept, and "a.txt" is joined onto the
  // working folder.
  Result<std::string> fullPath(const std::string& path) override {
    const std::string c = cleanWindowsPath(path);
    if (c.size() >= 2 && c[1] == ':') {
      if (c.size() >= 3 && c[2] == '\\') return c;
      return joinWindowsPath({cwd, c.substr(2)});  // drive-relative: the working folder's drive
    }
    if (c.starts_with("\\\\")) return c;
    if (c.starts_with("\\")) return cwd.substr(0, 2) + c;
    return joinWindowsPath({cwd, c});
  }
  // Follows links, then returns the spelling the entry was created with. A missing entry is an
  // error.
  Result<std::string> finalPath(const std::string& path) override {
    Result<std::string> full = fullPath(resolve(path));
    if (!full) return full;
    if (!nodes.count(key(full.value()))) return Error("final path " + path + ": not found");
    return spelled[key(full.value())];
  }
  // Any existing entry, file or folder, makes this fail.
  Status createFolder(const std::string& path) override {
    if (failMkdir) return Error(*failMkdir);
    if (kind(path) != EntryKind::Missing) return Error("mkdir " + path + ": exists");
    addFolder(path);
    return Status::Ok();
  }
  // Adds one node for path only; no parent node is added, and an existing entry of any kind counts
  // as success.
  Status createFolders(const std::string& path) override {
    if (failMkdir) return Error(*failMkdir);
    if (kind(path) == EntryKind::Missing) addFolder(path);
    return Status::Ok();
  }
  Result<std::vector<FolderEntry>> listFolder(const std::string& path) override {
    if (failList) return Error(*failList);
    if (kind(path) != EntryKind::Folder) return Error("open " + path + ": not a folder");
    // A drive root's key such as "C:\" already ends in a backslash, so only longer keys get one;
    // for example, "C:\USERS\ANA" gives "C:\USERS\ANA\".
    const std::string prefix = key(resolve(path)) + (key(resolve(path)).size() == 3 ? "" : "\\");
    std::vector<FolderEntry> out;
    for (auto& [k, n] : nodes) {
      // Keeps direct children only: the key itself and any key with another backslash after the
      // prefix are skipped.
      if (!k.starts_with(prefix) || k.size() == prefix.size() || k.find('\\', prefix.size()) != std::string::npos)
        continue;
      // Names come from the spelling as created, not from the upper-cased key.
      const std::string& name = spelled[k];
      // The size is the data's length, so folders and devices report 0.
      out.push_back({windowsBaseName(name), static_cast<std::int64_t>(n.data.size()), n.kind == EntryKind::Folder,
                     n.modTime});
    }
    // The map iterates in key order, so reversing it hands back a descending order.
    std::reverse(out.begin(), out.end());  // not sorted: the caller sorts
    return out;
  }

  // Keeps the bytes seen at open, to detect changes; reads go to the live node, and size stays as
  // it was at open.
  class Reader final : public ReadableFile {
   public:
    Reader(FakeFileSystem& fs, std::string path, std::string opened)
        : fs_(fs), path_(std::move(path)), size_(opened.size()), opened_(std::move(opened)) {}
    std::uint64_t size() const override { return size_; }
    Result<std::size_t> read(std::span<char> into) override {
      // The position advances only on a successful read, by the bytes it returned.
      Result<std::size_t> got = readAt(pos_, into);
      if (got) pos_ += got.value();
      return got;
    }
    Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) override {
      // An injected failure comes before the hook, so onRead does not run on a failing read.
      if (fs_.failRead) return Error(*fs_.failRead);
      // The hook runs before the copy, so a change it makes is what this read sees.
      if (fs_.onRead) fs_.onRead(path_);
      return fs_.copyOut(path_, offset, into);
    }
    // Any change of the bytes stands for a new last-write time.
    Result<bool> changedSinceOpen() override {
      const Node* n = fs_.find(path_);
      // A vanished file also counts as changed.
      return !n || n->data != opened_;
    }

   private:
    FakeFileSystem& fs_;
    std::string path_;
    std::uint64_t size_;
    std::string opened_;
    std::size_t pos_ = 0;
  };
  // Applies both to readers and to the writers' readAt.
  std::optional<std::string> failRead;
  // The next this many renames fail with failRename's text (or a sharing violation).
  int renameFailures = 0;
  // Counts every attempt, including the ones made to fail.
  int renames = 0;
  // Runs before every read (a test grows or shrinks the file, or ends the transfer, there).
  std::function<void(const std::string& path)> onRead;

  // Appends to the node found at its path, following links, until it is closed or the node is
  // gone.
  class Writer final : public WritableFile {
   public:
    Writer(FakeFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    ~Writer() override { release(); }
    Status write(std::string_view bytes) override {
      if (fs_.failWrite) return Error(*fs_.failWrite);
      // The budget covers all writers together and is checked before any byte lands. With a budget
      // of 10, 6 already written and a 5-byte chunk, 11 > 10 fails and nothing is appended.
      if (fs_.writeBudget && fs_.bytesWritten + bytes.size() > *fs_.writeBudget) return Error("write: disk full");
      Node* n = fs_.find(path_);
      if (!n || closed_) return Error("write " + path_ + ": closed");
      n->data += bytes;
      fs_.bytesWritten += bytes.size();
      return Status::Ok();
    }
    Status flush() override { return fs_.failFlush ? Status(Error(*fs_.failFlush)) : Status::Ok(); }
    Result<std::uint64_t> size() override {
      Node* n = fs_.find(path_);
      return n ? Result<std::uint64_t>(n->data.size()) : Result<std::uint64_t>(Error("stat: gone"));
    }
    Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) override {
      if (fs_.failRead) return Error(*fs_.failRead);
      return fs_.copyOut(path_, offset, into);
    }
    // Releases before reporting failClose, so a failing close still counts and still clears the
    // node's open mark.
    Status close() override {
      release();
      return fs_.failClose ? Status(Error(*fs_.failClose)) : Status::Ok();
    }

   private:
    // Called by both close and the destructor; the closed flag makes the second call do nothing,
    // so each writer counts once.
    void release() {
      if (closed_) return;
      closed_ = true;
      ++fs_.closes;
      if (Node* n = fs_.find(path_)) n->open = false;
    }
    FakeFileSystem& fs_;
    std::string path_;
    bool closed_ = false;
  };

  // A link opens its target; a folder or device gives kNotAFile.
  Result<std::unique_ptr<ReadableFile>> openRead(const std::string& path) override {
    if (failOpen) return Error(*failOpen);
    Node* n = find(path);
    if (!n) return Error("open " + path + ": not found");
    if (n->kind != EntryKind::File) return Error(kNotAFile);
    return std::unique_ptr<ReadableFile>(std::make_unique<Reader>(*this, path, n->data));
  }
  // Reserved device names are refused before any node changes.
  Result<std::unique_ptr<WritableFile>> createNew(const std::string& path) override {
    if (failCreate) return Error(*failCreate);
    if (isReservedDeviceName(windowsBaseName(path))) return Error("o destino não é um arquivo em disco: " + path);
    auto it = nodes.find(key(absolute(path)));
    if (it != nodes.end()) {
      if (it->second.kind == EntryKind::Folder) return Error("open " + path + ": is a folder");
      // A file or a link entry is replaced by a fresh empty file; a link's target is left as it
      // was.
      nodes.erase(it);  // the entry itself, never what a link points to
    }
    addFile(path, {});
    // The new node is marked open until the writer releases it.
    find(path)->open = true;
    return std::unique_ptr<WritableFile>(std::make_unique<Writer>(*this, path));
  }
  // The entry itself must exist, then its resolved node must be a file with one link.
  Result<std::unique_ptr<WritableFile>> openExisting(const std::string& path, const std::string& folder) override {
    if (failOpen) return Error(*failOpen);
    auto it = nodes.find(key(absolute(path)));
    if (it == nodes.end()) return Error("open " + path + ": not found");
    Node* n = find(path);
    if (!n || n->kind != EntryKind::File) return Error("o destino não é um arquivo em disco: " + path);
    Result<std::string> finalFile = finalPath(path);
    Result<std::string> finalFolder = finalPath(folder);
    // The file's final path, without its last component, must equal the folder's final path; for
    // example, a link in C:\Dest pointing into C:\Other is refused.
    if (n->links != 1 || !finalFile || !finalFolder ||
        key(finalFile.value().substr(0, finalFile.value().find_last_of('\\'))) != key(finalFolder.value()))
      return Error("o arquivo não é um arquivo simples da pasta de destino: " + path);
    n->open = true;
    // The writer is given the resolved path, so it writes into the link's target.
    return std::unique_ptr<WritableFile>(std::make_unique<Writer>(*this, resolve(path)));
  }
  Result<std::unique_ptr<WritableFile>> overwriteExisting(const std::string& path, const std::string& folder) override {
    Result<std::unique_ptr<WritableFile>> w = openExisting(path, folder);
    // Truncates only when the open succeeded.
    if (w) find(path)->data.clear();
    return w;
  }
  Status remove(const std::string& path) override {
    if (failRemove) return Error(*failRemove);
    auto it = nodes.find(key(absolute(path)));
    if (it == nodes.end()) return Error("remove " + path + ": not found");
    // As under Wine: removing a symbolic link removes the file it points to as well.
    if (!it->second.target.empty()) nodes.erase(key(resolve(path)));
    // The entry's own key; for a link, the target was erased first.
    nodes.erase(key(absolute(path)));
    return Status::Ok();
  }
  Status rename(const std::string& from, const std::string& to) override {
    // Counted before the injected failures, so failed attempts are included.
    ++renames;
    if (renameFailures > 0) {
      --renameFailures;
      // Queued failures are used up before failRename is looked at, and either one fails before
      // the source is checked.
      return Error(failRename.value_or("O arquivo já está sendo usado por outro processo."));
    }
    if (failRename) return Error(*failRename);
    auto it = nodes.find(key(absolute(from)));
    if (it == nodes.end()) return Error("rename " + from + ": not found");
    // The node moves under the new key with its new spelling; the old spelling stays in spelled,
    // but listing only walks nodes.
    Node n = std::move(it->second);
    nodes.erase(it);
    put(to, std::move(n));
    return Status::Ok();
  }

 private:
  // Following links, copies at most the buffer's size from offset. An offset at or past the end
  // returns 0; for example, 10 bytes read at offset 4 into an 8-byte buffer gives 6.
  Result<std::size_t> copyOut(const std::string& path, std::uint64_t offset, std::span<char> into) {
    Node* n = find(path);
    if (!n) return Error("read " + path + ": gone");
    if (offset >= n->data.size()) return std::size_t{0};
    const std::size_t got = std::min<std::size_t>(n->data.size() - offset, into.size());
    std::memcpy(into.data(), n->data.data() + offset, got);
    return got;
  }
  // Stores node and spelling under the same key, replacing any entry already there.
  void put(const std::string& path, Node n) {
    nodes[key(absolute(path))] = std::move(n);
    spelled[key(absolute(path))] = absolute(path);
  }
  std::string absolute(const std::string& path) {
    Result<std::string> full = fullPath(path);
    // Falls back to the path as given when fullPath fails.
    return full ? full.value() : path;
  }
  // Follows links (to a bounded depth).
  std::string resolve(const std::string& path) {
    std::string p = absolute(path);
    // At most eight hops, then the path reached is returned, so a cycle such as A to B to A ends
    // instead of looping.
    for (int i = 0; i < 8; ++i) {
      auto it = nodes.find(key(p));
      if (it == nodes.end() || it->second.target.empty()) return p;
      p = it->second.target;
    }
    return p;
  }
};

}  // namespace kestrava
