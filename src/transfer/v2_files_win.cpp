/*
 * Implements the transfer file operations directly on Win32 handles. Paths are widened with Widen
 * and opened through openW. Reads are positioned through OVERLAPPED offsets in readAtHandle, and
 * WinPart keeps its own append offset in end_, so no handle's file pointer is relied on for them.
 * Before an existing file is written (reopenPart, or copyOver onto an existing target),
 * checkOrdinaryIn requires a disk file with one link, no directory or reparse-point attribute, and
 * a final path whose parent equals the folder's. Failed writes delete the temporary or target just
 * written.
 */
#include <algorithm>
#include <cwctype>

#include "base/utf.h"
#include "base/win_handle.h"
#include "transfer/v2_files.h"

namespace kestrava {

namespace {

// One message for every refusal here, including the size mismatch in reopenPart.
constexpr const char* kNotRegular = "o destino não é um arquivo comum da pasta de destino";

// Must run right after the failing call, before anything else can overwrite the thread's
// last-error value.
Error lastError() { return Error(SystemErrorText(GetLastError())); }

// No security attributes or template; FILE_ATTRIBUTE_NORMAL is added to the caller's flags.
HANDLE openW(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(Widen(path).c_str(), access, share, nullptr, disposition, flags | FILE_ATTRIBUTE_NORMAL, nullptr);
}

win::Handle adopt(HANDLE h) { return win::fileHandle(h); }

// The offset is split into 32-bit halves: offset 4294967312 gives OffsetHigh 1 and Offset 16.
Result<std::size_t> readAtHandle(HANDLE h, std::int64_t offset, char* buf, std::size_t n) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  // At most 1 GiB (1 << 30 bytes) per call so the count fits a DWORD; callers see a short count
  // and loop.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(h, buf, want, &got, &at)) {
    // Reading at or past the end with an offset reports ERROR_HANDLE_EOF; it is mapped to 0 so
    // callers see an empty read.
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return lastError();
  }
  return static_cast<std::size_t>(got);
}

// Lowercased so that the parent comparison in checkOrdinaryIn ignores case. Empty on failure, or
// when the result reaches 4096, which means the buffer was too small.
std::wstring finalPathOf(HANDLE h) {
  wchar_t buf[4096];
  const DWORD n = GetFinalPathNameByHandleW(h, buf, 4096, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 4096) return {};
  std::wstring s(buf, n);
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// A file opened as existing is written only when it is an ordinary disk file with one name,
// lying directly in `folder`: not a device, not a link planted to reach elsewhere.
Status checkOrdinaryIn(HANDLE h, const std::string& folder) {
  // Every test is made on the handle, not the path, so the file tested is the one that will be
  // written.
  if (GetFileType(h) != FILE_TYPE_DISK) return Error(kNotRegular);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return lastError();
  // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself and shows the reparse attribute; a
  // second hard link is refused alike.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1)
    return Error(kNotRegular);
  // No access rights plus backup semantics lets the directory be opened just to read its final
  // path.
  win::Handle dir = adopt(openW(folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS));
  if (!dir) return lastError();
  const std::wstring file = finalPathOf(h);
  const std::wstring base = finalPathOf(dir.get());
  // The parent is everything before the last backslash. For example, \\?\c:\dl\a.part gives
  // \\?\c:\dl, which is compared with the folder path stripped of trailing backslashes.
  const auto slash = file.find_last_of(L'\\');
  if (file.empty() || base.empty() || slash == std::wstring::npos) return Error(kNotRegular);
  std::wstring parent = file.substr(0, slash);
  std::wstring want = base;
  while (!want.empty() && want.back() == L'\\') want.pop_back();
  // Only the immediate parent matches; a file in a subfolder of `folder` is refused.
  if (parent != want) return Error(kNotRegular);
  return {};
}

class WinSource final : public SourceFile {
 public:
  explicit WinSource(win::Handle h) : h_(std::move(h)) {}
  Result<std::size_t> readAt(std::int64_t offset, char* buf, std::size_t n) override {
    return readAtHandle(h_.get(), offset, buf, n);
  }

 private:
  win::Handle h_;
};

// end_ is the next write offset: 0 for a new part, the verified size for a resumed one.
class WinPart final : public PartFile {
 public:
  WinPart(win::Handle h, std::int64_t end) : h_(std::move(h)), end_(end) {}
  // The destructor drops the close error; callers that need it call close first.
  ~WinPart() override { (void)close(); }
  // Positioned writes and reads: the hashing of a resumed part must not move the append point.
  Status write(std::string_view bytes) override {
    if (!h_) return Error("arquivo fechado");
    std::size_t done = 0;
    // The loop writes at most 1 GiB per WriteFile. An empty write still issues one zero-byte call,
    // which ends the loop at once.
    do {
      OVERLAPPED at{};
      const std::int64_t off = end_ + static_cast<std::int64_t>(done);
      at.Offset = static_cast<DWORD>(off);
      at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(off) >> 32);
      DWORD wrote = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      if (!WriteFile(h_.get(), bytes.data() + done, want, &wrote, &at)) return lastError();
      // A zero-byte success would otherwise spin this loop for ever.
      if (wrote == 0 && want > 0) return Error("gravação incompleta");
      done += wrote;
    } while (done < bytes.size());
    // end_ advances by the whole size only once every chunk succeeded; an error return leaves it
    // unchanged.
    end_ += static_cast<std::int64_t>(bytes.size());
    return {};
  }
  Result<std::size_t> readAt(std::int64_t offset, char* buf, std::size_t n) override {
    if (!h_) return Error("arquivo fechado");
    return readAtHandle(h_.get(), offset, buf, n);
  }
  Status close() override {
    if (!h_) return {};
    // release empties h_ before closing, so a second close, including the destructor's, returns
    // success at once.
    if (!CloseHandle(h_.release())) return lastError();
    return {};
  }

 private:
  win::Handle h_;
  std::int64_t end_;
};

class WinTransferFiles final : public TransferFiles {
 public:
  Result<OpenedSource> openSource(const std::string& path) override {
    // Read, write and delete sharing: files in use (logs, documents) can still be fetched.
    win::Handle h = adopt(openW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN));
    if (!h) return lastError();
    OpenedSource o;
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    // Devices and pipes would block a reader for ever.
    o.diskFile = GetFileType(h.get()) == FILE_TYPE_DISK && GetFileInformationByHandle(h.get(), &info) &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileSizeEx(h.get(), &size);
    o.size = size.QuadPart;
    o.file = std::make_unique<WinSource>(std::move(h));
    return o;
  }

  std::optional<std::int64_t> fileSize(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
    if ((a.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return std::nullopt;
    // The size is joined from two halves: high 1 and low 16 give 4294967312.
    return static_cast<std::int64_t>((std::uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow);
  }

  Result<std::string> readSmall(const std::string& path) override {
    // A link is opened itself, not followed. Sharing only read makes the open fail while another
    // handle has write access.
    win::Handle h = adopt(openW(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h) return lastError();
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return Error(kNotRegular);
    std::string out(65536, '\0');
    // A single read of up to 65536 bytes at offset 0; a short read is not repeated, and a longer
    // file comes back cut.
    auto got = readAtHandle(h.get(), 0, out.data(), out.size());
    if (!got) return got.error();
    out.resize(got.value());
    return out;
  }

  Status replaceSmall(const std::string& path, std::string_view bytes) override {
    const std::string temp = path + ".tmp";
    // A leftover temporary from an earlier failed attempt is deleted, with the result ignored, so
    // CREATE_NEW below can succeed.
    DeleteFileW(Widen(temp).c_str());
    {
      // Share mode 0: no one else can open the temporary while it is written.
      win::Handle h = adopt(openW(temp, GENERIC_WRITE, 0, CREATE_NEW));
      if (!h) return lastError();
      DWORD wrote = 0;
      // A short count is treated as failure too.
      if (!WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) ||
          wrote != bytes.size()) {
        const Error e = lastError();
        h.reset();
        DeleteFileW(Widen(temp).c_str());
        return e;
      }
      if (!CloseHandle(h.release())) {
        const Error e = lastError();
        DeleteFileW(Widen(temp).c_str());
        return e;
      }
    }
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk.
    if (!MoveFileExW(Widen(temp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const Error e = lastError();
      DeleteFileW(Widen(temp).c_str());
      return e;
    }
    return {};
  }

  Status remove(const std::string& path) override {
    if (DeleteFileW(Widen(path).c_str())) return {};
    const DWORD e = GetLastError();
    // A name, or a folder, already gone counts as success.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return Error(SystemErrorText(e));
  }

  Result<std::unique_ptr<PartFile>> createPart(const std::string& path) override {
    // A new entry, never an old one: a link planted under this name is removed, not followed.
    if (Status st = remove(path); !st) return st.error();
    // CREATE_NEW fails rather than opening anything that reappeared at the name after the delete.
    win::Handle h = adopt(openW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW));
    if (!h) return lastError();
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return Error(kNotRegular);
    return std::unique_ptr<PartFile>(std::make_unique<WinPart>(std::move(h), 0));
  }

  Result<std::unique_ptr<PartFile>> reopenPart(const std::string& path, const std::string& folder,
                                               std::int64_t size) override {
    // The part is opened without following a link and is checked before use. While it is open,
    // others may only read it.
    win::Handle h = adopt(openW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h) return lastError();
    if (Status st = checkOrdinaryIn(h.get(), folder); !st) return st.error();
    LARGE_INTEGER now{};
    if (!GetFileSizeEx(h.get(), &now)) return lastError();
    // Example: expected 4096 and found 5000 is refused, and the caller starts over.
    if (now.QuadPart != size) return Error(kNotRegular);
    return std::unique_ptr<PartFile>(std::make_unique<WinPart>(std::move(h), size));
  }

  // A single MoveFileExW call with no retry, written through as in replaceSmall.
  Status rename(const std::string& from, const std::string& to) override {
    if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    return lastError();
  }

  Status copyOver(const std::string& from, const std::string& to, const std::string& folder) override {
    win::Handle src = adopt(openW(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!src) return lastError();
    // Sharing as wide as possible: the rename failed because someone holds the target.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // CREATE_NEW comes first; only ERROR_FILE_EXISTS falls through to reuse the existing target.
    win::Handle dst = adopt(openW(to, GENERIC_WRITE, share, CREATE_NEW));
    if (!dst) {
      if (GetLastError() != ERROR_FILE_EXISTS) return lastError();
      dst = adopt(openW(to, GENERIC_WRITE | GENERIC_READ, share, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
      if (!dst) return lastError();
      if (Status st = checkOrdinaryIn(dst.get(), folder); !st) return st;  // not ours to delete
      // The target is truncated at the start so that a shorter source leaves no old tail.
      if (!SetEndOfFile(dst.get())) return lastError();
    }
    // From here a failure closes dst first, then deletes the target by name and returns the
    // original error.
    auto fail = [&](Error e) -> Status {
      dst.reset();
      DeleteFileW(Widen(to).c_str());
      return e;
    };
    std::string buf(1 << 20, '\0');
    // The source is read at explicit offsets, while dst is written at its file pointer, which
    // starts at 0 in both branches.
    for (std::int64_t off = 0;;) {
      auto got = readAtHandle(src.get(), off, buf.data(), buf.size());
      if (!got) return fail(got.error());
      if (got.value() == 0) break;
      DWORD wrote = 0;
      // A short write counts as failure and deletes the target.
      if (!WriteFile(dst.get(), buf.data(), static_cast<DWORD>(got.value()), &wrote, nullptr) || wrote != got.value())
        return fail(lastError());
      off += static_cast<std::int64_t>(got.value());
    }
    // There is no flush before the close, and a close failure also deletes the target.
    if (!CloseHandle(dst.release())) {
      const Error e = lastError();
      DeleteFileW(Widen(to).c_str());
      return e;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<TransferFiles> newWindowsTransferFiles() { return std::make_unique<WinTransferFiles>(); }

}  // namespace kestrava
