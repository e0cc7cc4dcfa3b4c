// An in-memory file layer for the transfer protocol's tests, with switches that make single
// operations fail the way a disk, a held file or a planted link would.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "transfer/v2_files.h"

namespace kestrava {

// Every path lives as a Node in `nodes`, keyed by its exact text, so tests seed files and read
// results straight from that map while the fault switches below change how the next calls answer;
// nothing here touches a disk.
class FakeTransferFiles final : public TransferFiles {
 public:
  struct Node {
    std::string data;
    bool diskFile = true;  // false: a folder or a device
  };
  std::map<std::string, Node> nodes;

  // Faults.
  int writesBeforeFailure = -1;  // the write after this many succeeds fails; -1 never
  // Only the first close of each part reports this failure; that part is marked closed all the
  // same, so a second close succeeds.
  bool failClose = false;
  // Each attempt is counted in `renames`, failed ones included: with renameFailures = 2, the first
  // two renames fail, the third moves the node and `renames` reads 3.
  int renameFailures = 0;  // the next this many renames fail
  bool failCopy = false;
  bool failRecord = false;
  bool refuseReopen = false;  // the ".part" turned out to be a link or a stranger
  // Counters for tests to read; `writes` counts only writes that got past the fault check, so a
  // write refused for writesBeforeFailure adds nothing.
  int renames = 0;
  int writes = 0;

  // A pointer into the map's node: std::map keeps it valid while other paths are inserted, but
  // erasing this path leaves it dangling, so callers look it up again for each use.
  std::string* data(const std::string& path) {
    auto it = nodes.find(path);
    return it == nodes.end() ? nullptr : &it->second.data;
  }

  // The Source looks the path up again on every read, so writes made after opening show through
  // and removing the node makes later reads fail.
  Result<OpenedSource> openSource(const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return Error("O sistema não pode encontrar o arquivo especificado.");
    OpenedSource o;
    o.diskFile = it->second.diskFile;
    o.size = static_cast<std::int64_t>(it->second.data.size());
    o.file = std::make_unique<Source>(this, path);
    return o;
  }
  std::optional<std::int64_t> fileSize(const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end() || !it->second.diskFile) return std::nullopt;
    return static_cast<std::int64_t>(it->second.data.size());
  }
  Result<std::string> readSmall(const std::string& path) override {
    auto* d = data(path);
    if (!d) return Error("ausente");
    return *d;
  }
  Status replaceSmall(const std::string& path, std::string_view bytes) override {
    if (failRecord) return Error("disco cheio");
    // Node's default makes the stored record a disk file whatever stood at that path before.
    nodes[path] = Node{std::string(bytes)};
    return {};
  }
  Status remove(const std::string& path) override {
    nodes.erase(path);
    return {};
  }
  Result<std::unique_ptr<PartFile>> createPart(const std::string& path) override {
    // An existing node at that path is emptied, not appended to.
    nodes[path] = Node{};
    return std::unique_ptr<PartFile>(std::make_unique<Part>(this, path));
  }
  Result<std::unique_ptr<PartFile>> reopenPart(const std::string& path, const std::string&,
                                               std::int64_t size) override {
    auto* d = data(path);
    // The second argument is not consulted; a reopen succeeds only when the node exists and its
    // length equals `size`, so a size mismatch looks the same as a refused link.
    if (refuseReopen || !d || static_cast<std::int64_t>(d->size()) != size) return Error("não é um arquivo comum");
    return std::unique_ptr<PartFile>(std::make_unique<Part>(this, path));
  }
  Status rename(const std::string& from, const std::string& to) override {
    ++renames;
    if (renameFailures > 0) {
      --renameFailures;
      return Error("O arquivo já está sendo usado por outro processo.");
    }
    auto it = nodes.find(from);
    if (it == nodes.end()) return Error("ausente");
    // The whole node is copied, diskFile included, so a folder renamed stays a folder.
    nodes[to] = it->second;
    nodes.erase(from);
    return {};
  }
  Status copyOver(const std::string& from, const std::string& to, const std::string&) override {
    if (failCopy) {
      nodes.erase(to);  // a failed copy leaves nothing at the target
      return Error("cópia falhou");
    }
    auto* d = data(from);
    if (!d) return Error("ausente");
    // The copy is always a disk file, even when the source was not.
    nodes[to] = Node{*d};
    return {};
  }

 private:
  struct Source final : SourceFile {
    Source(FakeTransferFiles* fs, std::string p) : fs(fs), path(std::move(p)) {}
    Result<std::size_t> readAt(std::int64_t off, char* buf, std::size_t n) override {
      auto* d = fs->data(path);
      if (!d) return Error("ausente");
      // An offset at or past the end reads 0 bytes; with a 10-byte node, off 8 and n 5 give min(5,
      // 2) = 2 bytes.
      if (off >= static_cast<std::int64_t>(d->size())) return std::size_t{0};
      const std::size_t got = std::min(n, d->size() - static_cast<std::size_t>(off));
      d->copy(buf, got, static_cast<std::size_t>(off));
      return got;
    }
    FakeTransferFiles* fs;
    std::string path;
  };
  struct Part final : PartFile {
    Part(FakeTransferFiles* fs, std::string p) : fs(fs), path(std::move(p)) {}
    Status write(std::string_view bytes) override {
      if (closed) return Error("fechado");
      // Since a refused write does not raise `writes`, every write after the first refusal fails
      // too: with writesBeforeFailure = 2, writes one and two append and all later ones fail.
      if (fs->writesBeforeFailure >= 0 && fs->writes >= fs->writesBeforeFailure) return Error("disco cheio");
      ++fs->writes;
      auto* d = fs->data(path);
      if (!d) return Error("ausente");
      d->append(bytes);
      return {};
    }
    Result<std::size_t> readAt(std::int64_t off, char* buf, std::size_t n) override {
      // A temporary Source over the same path, so reads see what this part has appended so far.
      return Source(fs, path).readAt(off, buf, n);
    }
    Status close() override {
      if (closed) return {};
      closed = true;
      if (fs->failClose) return Error("falha ao fechar");
      return {};
    }
    FakeTransferFiles* fs;
    std::string path;
    bool closed = false;
  };
};

}  // namespace kestrava
