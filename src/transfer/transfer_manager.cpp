/*
 * Answers the technician's folder requests (an upload destination, a new folder, a listing) by
 * passing each path through the path rules and then the file layer in fs_. Each request sanitizes
 * first and then asks fs_ what the path names. The two that lead to writes also run the
 * system-folder test on the text, the full path and the final path. The base folder, the path
 * facts and the file layer are const after construction, so these methods share no changing state.
 */
#include "transfer/transfer_manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf.h"

namespace kestrava {

// ordered_json keeps insertion order, so the keys always come out as name, size, isDir, modTime.
nlohmann::ordered_json fileItemJson(const FileItem& item) {
  nlohmann::ordered_json j;
  j["name"] = item.name;
  j["size"] = item.size;
  j["isDir"] = item.isDir;
  j["modTime"] = item.modTime;
  return j;
}

FileTransferManager::FileTransferManager(std::string baseDir, PathFacts facts, std::shared_ptr<FileSystem> fs)
    : safeBaseDir_(std::move(baseDir)), facts_(std::move(facts)), fs_(std::move(fs)) {
  if (!safeBaseDir_.empty()) (void)fs_->createFolders(safeBaseDir_);
}

FileTransferManager::~FileTransferManager() = default;

// Each later test runs only when the earlier one misses, and a failed fullPath or finalPath just
// skips that test. The final path catches a link whose text and full path both look ordinary.
bool FileTransferManager::reachesSystemFolder(const std::string& path) const {
  if (isSystemPath(path, facts_.systemFolders)) return true;
  Result<std::string> full = fs_->fullPath(path);
  if (full && isSystemPath(full.value(), facts_.systemFolders)) return true;
  Result<std::string> final = fs_->finalPath(path);
  return final && isSystemPath(final.value(), facts_.systemFolders);
}

Result<std::string> FileTransferManager::resolveDestDir(std::string_view dir) const {
  // Blank input means the transfer folder, not the Desktop. Only the exact empty string reaches
  // sanitize's Desktop rule, so "  \t " has to be caught here.
  if (TrimSpace(dir).empty()) return safeBaseDir_;
  Result<std::string> cleaned = sanitize(dir);
  if (!cleaned) return Error("destino não permitido");
  const std::string& path = cleaned.value();
  // Files count as missing here too. This test runs before the system test, so "C:\Nada" reports a
  // missing folder rather than a blocked one.
  if (fs_->kind(path) != EntryKind::Folder)
    return Error(fmt::format("a pasta de destino não existe no cliente: {}", path));
  if (reachesSystemFolder(path)) return Error(fmt::format("pasta de sistema bloqueada: {}", path));
  return path;
}

Result<std::string> FileTransferManager::CreateFolder(std::string_view parent, std::string_view name) const {
  Result<std::string> cleaned = sanitize(parent);
  if (!cleaned) return Error("pasta atual não permitida");
  const std::string& dir = cleaned.value();
  if (fs_->kind(dir) != EntryKind::Folder) return Error(fmt::format("a pasta atual não existe no cliente: {}", dir));
  const std::string trimmed = TrimSpace(name);
  if (Status s = checkNewFolderName(trimmed); !s) return s.error();
  const std::string full = joinWindowsPath({dir, trimmed});
  // The new folder has no final path yet, so this call covers only its text and full path.
  bool system = reachesSystemFolder(full);
  // The new folder does not exist yet: its final path is the parent's, resolved, with the name.
  if (Result<std::string> finalParent = fs_->finalPath(dir); finalParent)
    system = system || isSystemPath(joinWindowsPath({finalParent.value(), trimmed}), facts_.systemFolders);
  if (system) return Error(fmt::format("pasta de sistema bloqueada: {}", full));
  if (fs_->kind(full) != EntryKind::Missing) return Error(fmt::format("já existe um item com esse nome em {}", dir));
  if (Status s = fs_->createFolder(full); !s) return s.error();
  return full;
}

FolderListing FileTransferManager::ListDirectory(std::string_view path) const {
  FolderListing out;
  Result<std::string> cleaned = sanitize(path);
  if (!cleaned) {
    out.status = cleaned.error();
    return out;
  }
  // The path is set before listing, so a failed listing still names its folder.
  out.path = cleaned.value();
  Result<std::vector<FolderEntry>> entries = fs_->listFolder(out.path);
  if (!entries) {
    out.status = entries.error();
    return out;
  }
  std::vector<FolderEntry>& list = entries.value();
  // This is plain byte order, so "Zulu.txt" sorts before "alfa.txt".
  std::sort(list.begin(), list.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  out.items.reserve(list.size());
  for (FolderEntry& e : list) out.items.push_back({std::move(e.name), e.size, e.isDir, std::move(e.modTime)});
  return out;
}

}  // namespace kestrava
