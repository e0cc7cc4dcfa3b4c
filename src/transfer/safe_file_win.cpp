/*
 * Implements the transfers' file layer on the Win32 file API: WinFileSystem opens paths with
 * CreateFileW and wraps each handle in WinReadableFile or WinWritableFile, both of which read and
 * write at explicit OVERLAPPED offsets rather than through the handle's position. Opened handles
 * are checked with GetFileType and GetFileInformationByHandle before use, and reserved device
 * names are refused by their text before anything is opened. createNew never opens an entry
 * already there but renames a freshly created file over it, while openChecked admits an existing
 * file only when it has one link and its resolved path sits directly in the resolved destination
 * folder.
 */
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/time_format.h"
#include "base/utf.h"
#include "base/win_handle.h"
#include "transfer/safe_file.h"
#include "transfer/transfer_paths.h"

namespace kestrava {

namespace {

// The default argument is evaluated at the call, before the message is built; callers that make
// another system call between the failure and this one capture the code first and pass it in.
Error systemError(std::string_view what, const std::string& path, DWORD code = GetLastError()) {
  return Error(fmt::format("{} {}: {}", what, path, SystemErrorText(code)));
}

Error notADiskFile(const std::string& path) {
  return Error(fmt::format("o destino não é um arquivo em disco: {}", path));
}

std::chrono::system_clock::time_point fromFileTime(FILETIME ft) {
  // 100 ns ticks since 1601-01-01; 11644473600 s separate that from the Unix epoch.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns ticks; subtracting 11644473600 s worth of ticks moves the origin to the
  // Unix epoch, so a FILETIME of exactly 116444736000000000 ticks gives time zero.
  const std::int64_t unix100ns = static_cast<std::int64_t>(ticks) - 116444736000000000LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unix100ns * 100)));
}

Result<std::string> finalPathOf(HANDLE h, const std::string& path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small the call returns the size it needs including the terminator,
    // and otherwise the length without it, so n < buf.size() means the path fit. Example: a
    // 300-character path against 260 slots returns 301, the buffer grows to 302 and the second
    // call returns 300; the loop repeats if the path grew between calls.
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
    if (n == 0) return systemError("final path", path);
    if (n < buf.size()) {
      buf.resize(n);
      // VOLUME_NAME_DOS gives the drive-letter form, whose "\\?\" prefix plainFinalPath strips so
      // it compares with ordinary paths.
      return plainFinalPath(Narrow(buf));
    }
    buf.resize(n + 1);
  }
}

bool sameFolderText(const std::string& a, const std::string& b) {
  // Both sides go through cleanWindowsPath and ToUpperAscii before comparing, so separator and
  // letter-case differences that those functions even out do not make two folders differ.
  return ToUpperAscii(cleanWindowsPath(a)) == ToUpperAscii(cleanWindowsPath(b));
}

std::string parentOf(const std::string& path) {
  const std::size_t at = path.find_last_of("\\/");
  // Keeps a drive root whole: "C:\x" gives "C:\", "C:\a\b" gives "C:\a" and a name with no
  // separator gives "". "C:\" gives itself, which createFolders uses to stop its recursion.
  return at == std::string::npos ? std::string() : path.substr(0, at == 2 && path[1] == ':' ? 3 : at);
}

// Reads and writes name their offset, so reading back what is written (the hashing of a
// resumed upload) never moves where the next write goes.
Result<std::size_t> readAtHandle(HANDLE h, std::uint64_t offset, std::span<char> into, const std::string& path) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // One call reads at most 1 GiB, so a caller may get fewer bytes than it asked for even before
  // the end.
  const DWORD n = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
  if (!ReadFile(h, into.data(), n, &got, &at)) {
    const DWORD code = GetLastError();
    // A read at or past the end through an offset reports ERROR_HANDLE_EOF; it is turned into 0
    // bytes, the end-of-file answer readers expect.
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return systemError("read", path, code);
  }
  return static_cast<std::size_t>(got);
}

class WinWritableFile final : public WritableFile {
 public:
  WinWritableFile(win::Handle h, std::string path, std::uint64_t end)
      : h_(std::move(h)), path_(std::move(path)), end_(end) {}

  // All or nothing: a full disk can take part of a chunk before it fails, and a piece of a
  // chunk nobody acknowledged would leave the file at a length no resume can continue from.
  Status write(std::string_view bytes) override {
    // end_ is where the next write goes: 0 for a new or emptied file and the existing size for an
    // appended one.
    const std::uint64_t before = end_;
    while (!bytes.empty()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(end_);
      at.OffsetHigh = static_cast<DWORD>(end_ >> 32);
      DWORD written = 0;
      // Large chunks go in pieces of at most 1 GiB; a piece the system takes only partly is
      // finished by the next turn of the loop from the new end_.
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(h_.get(), bytes.data(), n, &written, &at) || written == 0) {
        const DWORD code = GetLastError();
        // Example: if 40 bytes of a 100-byte chunk land before the disk fills, end_ is before + 40
        // and the file is cut back to `before`, so the failed chunk leaves nothing behind.
        if (end_ != before) cutBackTo(before);
        return systemError("write", path_, code);
      }
      bytes.remove_prefix(written);
      end_ += written;
    }
    return Status::Ok();
  }
  Status flush() override {
    if (!FlushFileBuffers(h_.get())) return systemError("flush", path_);
    return Status::Ok();
  }
  Result<std::uint64_t> size() override {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(h_.get(), &s)) return systemError("stat", path_);
    return static_cast<std::uint64_t>(s.QuadPart);
  }
  Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) override {
    return readAtHandle(h_.get(), offset, into, path_);
  }
  Status close() override {
    // The handle is released from h_ before closing, so the destructor cannot close it a second
    // time and a repeated close returns Ok.
    HANDLE h = h_.release();
    if (h != nullptr && !CloseHandle(h)) return systemError("close", path_);
    return Status::Ok();
  }

 private:
  // Best effort: should it fail too, the longer file is refused by the resume's size check.
  void cutBackTo(std::uint64_t length) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    // end_ moves back only when both the seek and the truncation succeed; otherwise it stays past
    // `before`.
    if (SetFilePointerEx(h_.get(), at, nullptr, FILE_BEGIN) && SetEndOfFile(h_.get())) end_ = length;
  }

  win::Handle h_;
  std::string path_;
  std::uint64_t end_;
};

class WinReadableFile final : public ReadableFile {
 public:
  WinReadableFile(win::Handle h, const BY_HANDLE_FILE_INFORMATION& info, std::string path)
      : h_(std::move(h)), size_(sizeOf(info)), written_(info.ftLastWriteTime), path_(std::move(path)) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(std::span<char> into) override {
    Result<std::size_t> got = readAt(pos_, into);
    // The read position advances only by bytes actually read, and not at all on an error, so a
    // failed read can be retried at the same place.
    if (got) pos_ += got.value();
    return got;
  }
  Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) override {
    return readAtHandle(h_.get(), offset, into, path_);
  }
  Result<bool> changedSinceOpen() override {
    BY_HANDLE_FILE_INFORMATION now{};
    if (!GetFileInformationByHandle(h_.get(), &now)) return systemError("stat", path_);
    return sizeOf(now) != size_ || CompareFileTime(&now.ftLastWriteTime, &written_) != 0;
  }

 private:
  static std::uint64_t sizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }

  win::Handle h_;
  std::uint64_t size_;
  FILETIME written_;
  std::string path_;
  std::uint64_t pos_ = 0;
};

class WinFileSystem final : public FileSystem {
 public:
  EntryKind kind(const std::string& path) override {
    const DWORD a = GetFileAttributesW(Widen(path).c_str());
    // Any failure to read the attributes, not only a missing entry, is reported as Missing.
    if (a == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    if (a & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::File;
  }

  Result<std::string> fullPath(const std::string& path) override {
    const std::wstring w = Widen(path);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return systemError("full path", path);
    std::wstring buf(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
    // The first call returns the size needed including the terminator and the second the length
    // without it; a second length that no longer fits means the answer changed between the two
    // calls.
    if (n == 0 || n >= buf.size()) return systemError("full path", path);
    buf.resize(n);
    return Narrow(buf);
  }

  Result<std::string> finalPath(const std::string& path) override {
    // No access rights are asked for, and FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, so
    // this resolves folders as well as files without disturbing anyone holding them.
    win::Handle h = win::fileHandle(CreateFileW(Widen(path).c_str(), 0,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return systemError("open", path);
    return finalPathOf(h.get(), path);
  }

  Status createFolder(const std::string& path) override {
    if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) return systemError("mkdir", path);
    return Status::Ok();
  }

  Status createFolders(const std::string& path) override {
    // Example: for "D:\a\b\c" with only "D:\" present, the calls recurse to "D:\a", stop at the
    // existing "D:\", then create a, b and c on the way back out.
    if (kind(path) == EntryKind::Folder) return Status::Ok();
    const std::string parent = parentOf(cleanWindowsPath(path));
    if (!parent.empty() && parent != path) {
      if (Status s = createFolders(parent); !s) return s;
    }
    // ERROR_ALREADY_EXISTS counts as success, so an entry created between the kind() check and
    // here does not fail the call.
    if (!CreateDirectoryW(Widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return systemError("mkdir", path);
    return Status::Ok();
  }

  Result<std::vector<FolderEntry>> listFolder(const std::string& path) override {
    WIN32_FIND_DATAW fd{};
    // An empty path lists the working folder with "*", and a trailing separator is not doubled.
    const std::string pattern = path.empty() || path.back() == '\\' || path.back() == '/' ? path + "*" : path + "\\*";
    HANDLE h = FindFirstFileW(Widen(pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // A search that finds not even "." or ".." (such as an empty drive root) is an empty
      // listing, not an error.
      if (code == ERROR_FILE_NOT_FOUND) return std::vector<FolderEntry>{};  // an empty root
      return systemError("open", path, code);
    }
    std::vector<FolderEntry> out;
    do {
      const std::wstring_view name(fd.cFileName);
      // In a do-while, continue still runs the FindNextFileW condition, so skipping these names
      // does not end the loop.
      if (name == L"." || name == L"..") continue;
      FolderEntry e;
      e.name = Narrow(name);
      e.isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      e.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
      e.modTime = formatLocalTime(fromFileTime(fd.ftLastWriteTime), false);
      out.push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    // The error code is read before FindClose, which could replace it; only ERROR_NO_MORE_FILES
    // means the listing ran to its end.
    const DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return systemError("readdir", path, code);
    return out;
  }

  Result<std::unique_ptr<ReadableFile>> openRead(const std::string& path) override {
    // A device or pipe would block the reader for ever: refuse it before opening it at all.
    if (isReservedDeviceName(windowsBaseName(path))) return Error(kNotAFile);
    win::Handle h = win::fileHandle(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h) {
      // The failure code is saved before kind(), whose own system call would overwrite it.
      const DWORD code = GetLastError();
      // CreateFileW without FILE_FLAG_BACKUP_SEMANTICS cannot open a folder, so a folder shows up
      // here as an open failure and is reported as kNotAFile.
      if (kind(path) == EntryKind::Folder) return Error(kNotAFile);
      return systemError("open", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // An open handle can still be a device, pipe or folder; only a disk file that is not a
    // directory is wrapped.
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return Error(kNotAFile);
    return std::unique_ptr<ReadableFile>(std::make_unique<WinReadableFile>(std::move(h), info, path));
  }

  Result<std::unique_ptr<WritableFile>> createNew(const std::string& path) override {
    if (isReservedDeviceName(windowsBaseName(path))) return notADiskFile(path);
    const std::wstring w = Widen(path);
    // Other openers may read or delete but not write while it is held; delete sharing is also what
    // lets the still-open temporary file be renamed over the target.
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
    // CREATE_NEW never follows a link: it fails on any entry already there.
    win::Handle h = win::fileHandle(
        CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return systemError("open", path, code);
      // The old entry (perhaps a link planted there) is replaced by a new file renamed over it:
      // a rename replaces the link itself. DeleteFileW is no way to remove it first: under Wine
      // it deletes the file a symbolic link points to.
      const std::wstring temp = w + L".kestrava-" + std::to_wstring(GetCurrentThreadId()) + L"-" +
                                std::to_wstring(GetTickCount64()) + L".tmp";
      h = win::fileHandle(CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!h) return systemError("open", Narrow(temp));
      if (!MoveFileExW(temp.c_str(), w.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD moveCode = GetLastError();
        // The temporary file was created here by CREATE_NEW, so deleting it touches only that file
        // and not the entry at `path`.
        DeleteFileW(temp.c_str());
        return systemError("replace", path, moveCode);
      }
    }
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return notADiskFile(path);
    return std::unique_ptr<WritableFile>(std::make_unique<WinWritableFile>(std::move(h), path, 0));
  }

  Result<std::unique_ptr<WritableFile>> openExisting(const std::string& path, const std::string& folder) override {
    Result<win::Handle> h = openChecked(path, folder, FILE_SHARE_READ);
    if (!h) return h.error();
    LARGE_INTEGER end{};
    // The write position starts at the current size, so writes append after what is already there.
    if (!GetFileSizeEx(h.value().get(), &end)) return systemError("stat", path);
    return std::unique_ptr<WritableFile>(
        std::make_unique<WinWritableFile>(std::move(h.value()), path, static_cast<std::uint64_t>(end.QuadPart)));
  }

  Result<std::unique_ptr<WritableFile>> overwriteExisting(const std::string& path, const std::string& folder) override {
    Result<win::Handle> h = openChecked(path, folder, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!h) return h.error();
    // openChecked leaves the handle at offset 0, so SetEndOfFile empties the file there.
    if (!SetEndOfFile(h.value().get())) return systemError("truncate", path);
    return std::unique_ptr<WritableFile>(std::make_unique<WinWritableFile>(std::move(h.value()), path, 0));
  }

  Status remove(const std::string& path) override {
    if (!DeleteFileW(Widen(path).c_str())) return systemError("remove", path);
    return Status::Ok();
  }

  Status rename(const std::string& from, const std::string& to) override {
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been flushed to disk.
    if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return Error(fmt::format("rename {} {}: {}", from, to, SystemErrorText(GetLastError())));
    return Status::Ok();
  }

 private:
  // An existing disk file with one link whose final path lies directly in `folder`, positioned
  // at its start.
  Result<win::Handle> openChecked(const std::string& path, const std::string& folder, DWORD share) {
    // The name is refused by its text before opening, so a reserved device is never opened at all.
    if (isReservedDeviceName(windowsBaseName(path))) return notADiskFile(path);
    win::Handle h = win::fileHandle(CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return systemError("open", path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return notADiskFile(path);
    Result<std::string> finalFile = finalPathOf(h.get(), path);
    Result<std::string> finalFolder = finalPath(folder);
    // One link rules out a hard link to a file elsewhere, and comparing the resolved parent with
    // the resolved folder rules out a link or junction leading out of it; both checks are made on
    // the handle that is then written.
    if (info.nNumberOfLinks != 1 || !finalFile || !finalFolder ||
        !sameFolderText(parentOf(finalFile.value()), finalFolder.value()))
      return Error(fmt::format("o arquivo não é um arquivo simples da pasta de destino: {}", path));
    return h;
  }
};

}  // namespace

// Each call builds a new instance; WinFileSystem keeps no state of its own.
std::shared_ptr<FileSystem> systemFileSystem() { return std::make_shared<WinFileSystem>(); }

}  // namespace kestrava
