/*
 * Routes every file operation of the transfer protocol through the shared fs_ object. Sources and
 * parts are opened through it. Small records are read whole, or replaced by writing a temporary
 * beside the target and renaming it over. copyOver streams one file into another in 1 MiB blocks.
 * On failure, replaceSmall and copyOver close what they wrote and then try to remove it.
 */
#include "transfer/v2_files.h"

#include <vector>

namespace kestrava {

namespace {

// Cap for readSmall: a longer file comes back cut to its first 65536 bytes, with no error.
constexpr std::size_t kSmallLimit = 65536;
// 1 MiB (1 << 20 = 1048576 bytes), allocated once per copyOver call.
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

}  // namespace

Result<std::unique_ptr<ReadableFile>> TransferFiles::openSource(const std::string& path) { return fs_->openRead(path); }

// kind is checked first so that directories and other non-files give nothing. A file that exists
// but cannot be opened also gives nullopt.
std::optional<std::int64_t> TransferFiles::fileSize(const std::string& path) {
  if (fs_->kind(path) != EntryKind::File) return std::nullopt;
  Result<std::unique_ptr<ReadableFile>> f = fs_->openRead(path);
  if (!f) return std::nullopt;
  return static_cast<std::int64_t>(f.value()->size());
}

Result<std::string> TransferFiles::readSmall(const std::string& path) {
  Result<std::unique_ptr<ReadableFile>> f = fs_->openRead(path);
  if (!f) return f.error();
  std::string out(kSmallLimit, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    // Each read fills from `have` onward, so a short read just loops for the rest.
    Result<std::size_t> got = f.value()->read(std::span<char>(out).subspan(have));
    if (!got) return got.error();
    // A zero-byte read is end of file; without this break a file shorter than the cap would loop
    // for ever.
    if (got.value() == 0) break;
    have += got.value();
  }
  // Trims the unused tail: a 300-byte record leaves out at 300 chars.
  out.resize(have);
  return out;
}

Status TransferFiles::replaceSmall(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp";
  Result<std::unique_ptr<WritableFile>> w = fs_->createNew(temp);
  if (!w) return w.error();
  Status st = w.value()->write(bytes);
  // Each later step is skipped once st holds an error, so the first error is the one returned.
  if (st) st = w.value()->flush();
  // Closed before the rename either way; a failed close is a failure of its own.
  const Status closed = w.value()->close();
  if (st && !closed) st = closed;
  // The target is renamed over only after write, flush and close all succeeded.
  if (st) st = fs_->rename(temp, path);
  if (!st) (void)fs_->remove(temp);  // created just now: ours
  return st;
}

Status TransferFiles::remove(const std::string& path) {
  // A missing entry counts as removed, so removing twice is no error.
  if (fs_->kind(path) == EntryKind::Missing) return Status::Ok();
  // If createNew fails, the entry is left as it was and its error is returned. The close result is
  // ignored because the file is deleted next.
  Result<std::unique_ptr<WritableFile>> mine = fs_->createNew(path);
  if (!mine) return mine.error();
  (void)mine.value()->close();
  return fs_->remove(path);
}

Result<std::unique_ptr<WritableFile>> TransferFiles::createPart(const std::string& path) { return fs_->createNew(path); }

Result<std::unique_ptr<WritableFile>> TransferFiles::reopenPart(const std::string& path, const std::string& folder,
                                                                std::int64_t size) {
  Result<std::unique_ptr<WritableFile>> w = fs_->openExisting(path, folder);
  if (!w) return w.error();
  // The current size is compared with the size the caller recorded, so a part changed since then
  // is refused rather than appended to.
  Result<std::uint64_t> now = w.value()->size();
  if (!now) return now.error();
  // Example: a record saying 4096 bytes and a file now 5000 bytes gives this error.
  if (now.value() != static_cast<std::uint64_t>(size))
    return Error("o arquivo parcial mudou de tamanho: " + path);
  return w;
}

Status TransferFiles::rename(const std::string& from, const std::string& to) { return fs_->rename(from, to); }

Status TransferFiles::copyOver(const std::string& from, const std::string& to, const std::string& folder) {
  Result<std::unique_ptr<ReadableFile>> src = fs_->openRead(from);
  if (!src) return src.error();
  // A new file when there is none; else the one there, since whoever holds it open kept the
  // rename from replacing it.
  Result<std::unique_ptr<WritableFile>> dst =
      fs_->kind(to) == EntryKind::Missing ? fs_->createNew(to) : fs_->overwriteExisting(to, folder);
  if (!dst) return dst.error();
  std::vector<char> buf(kCopyBlock);
  Status st;
  for (;;) {
    Result<std::size_t> got = src.value()->read(buf);
    // A read error ends the copy; the destination is still closed and removed below.
    if (!got) {
      st = got.error();
      break;
    }
    // An empty source yields an empty, flushed destination.
    if (got.value() == 0) break;
    // Only the bytes just read are written, so a short last block carries no stale buffer content.
    st = dst.value()->write(std::string_view(buf.data(), got.value()));
    if (!st) break;
  }
  if (st) st = dst.value()->flush();
  const Status closed = dst.value()->close();
  if (st && !closed) st = closed;
  // Goes through this class's remove, whose result is ignored so that the copy error is what
  // returns.
  if (!st) (void)remove(to);
  return st;
}

}  // namespace kestrava
