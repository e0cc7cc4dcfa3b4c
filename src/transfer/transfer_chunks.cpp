// The chunk operations of the first protocol: base64 pieces of up to 64 KiB, a running hash on
// the way down, plain appends on the way up.
#include <fmt/format.h>

#include "base/base64.h"
#include "transfer/running_sha256.h"
#include "transfer/transfer_manager.h"

namespace kestrava {

namespace {

constexpr std::size_t kChunk = 65536;

// The name an upload is written under, or why there is none: Windows would write a device, a
// stream or another name than the one given.
Result<std::string> uploadName(std::string_view fileName) {
  const std::string name = stripTrailingDotsAndSpaces(windowsBaseName(fileName));
  bool bad = name.empty() || name == "." || name == ".." || name == "\\" || isReservedDeviceName(name);
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos)
      bad = true;
  if (bad) return Error(fmt::format("nome de arquivo não permitido: {}", fileName));
  return name;
}

}  // namespace

Status FileTransferManager::ReadFileChunks(std::string_view path, const ChunkSink& chunk,
                                           const std::function<bool()>& cancelled) const {
  Result<std::string> cleaned = sanitize(path);
  if (!cleaned) return cleaned.error();
  Result<std::unique_ptr<ReadableFile>> opened = fs_->openRead(cleaned.value());
  if (!opened) return opened.error();
  ReadableFile& file = *opened.value();
  const std::uint64_t size = file.size();
  const auto total = static_cast<std::int64_t>(size == 0 ? 1 : (size + kChunk - 1) / kChunk);

  RunningSha256 hash;
  std::string buf(kChunk, '\0');
  std::uint64_t sent = 0;
  for (std::int64_t index = 0; sent < size; ++index) {
    if (cancelled && cancelled()) return Status::Ok();
    // Whole chunks, and never past the size announced: a file that grows is sent as it was.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - sent));
    std::size_t have = 0;
    while (have < want) {
      Result<std::size_t> got = file.read(std::span<char>(buf.data() + have, want - have));
      if (!got) return got.error();
      if (got.value() == 0)
        return Error(fmt::format("o arquivo diminuiu durante o envio: {}", cleaned.value()));
      have += got.value();
    }
    const std::string_view bytes(buf.data(), have);
    hash.update(bytes);
    sent += have;
    if (Status s = chunk(index, total, base64Encode(bytes), hash.hexSoFar()); !s) return s;
  }
  return Status::Ok();
}

Result<bool> FileTransferManager::SaveUploadedChunk(std::string_view fileName, std::int64_t chunkIndex,
                                                    std::int64_t totalChunks, std::string_view base64) {
  std::lock_guard lock(mu_);
  Result<std::string> name = uploadName(fileName);
  if (!name) return name.error();
  std::optional<std::string> data = base64Decode(base64);
  if (!data) return Error("erro decodificando base64: texto base64 inválido");

  auto it = activeUploads_.find(name.value());
  // A failed write leaves its chunk missing or cut short: appending later chunks after it would
  // end in "complete" for a file with a hole, so only a new chunk 0 goes on.
  if (it != activeUploads_.end() && !it->second && chunkIndex != 0)
    return Error(fmt::format("envio de {} interrompido por erro de gravação; recomece do primeiro bloco", name.value()));
  if (it == activeUploads_.end() || chunkIndex == 0) {
    if (it != activeUploads_.end()) activeUploads_.erase(it);  // closes the earlier one
    // The folder is public: a link put in its place could lead into a system folder.
    if (reachesSystemFolder(safeBaseDir_)) return Error(fmt::format("pasta de sistema bloqueada: {}", safeBaseDir_));
    Result<std::unique_ptr<WritableFile>> created = fs_->createNew(joinWindowsPath({safeBaseDir_, name.value()}));
    if (!created) return created.error();
    it = activeUploads_.emplace(name.value(), std::move(created.value())).first;
  }
  if (Status s = it->second->write(data.value()); !s) {
    (void)it->second->close();
    it->second.reset();
    return s.error();
  }
  if (totalChunks <= 0 || chunkIndex >= totalChunks - 1) {
    std::unique_ptr<WritableFile> done = std::move(it->second);
    activeUploads_.erase(it);
    if (Status s = done->close(); !s) return s.error();
    return true;
  }
  return false;
}

}  // namespace kestrava
