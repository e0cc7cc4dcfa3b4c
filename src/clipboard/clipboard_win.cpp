/*
 * Connects the clipboard and file interfaces to the Win32 API. Each clipboard call opens the
 * clipboard with the window that the owner function gives at that moment. Text is read as a
 * CF_UNICODETEXT block no longer than clipboardReadWindow allows. Files are read from CF_HDROP
 * through hdropPaths, which counts folders and cleans file paths with the PathRules. Writing fills
 * a movable global block first and gives it to the clipboard only once SetClipboardData accepts
 * it.
 */
#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "base/win_handle.h"
#include "clipboard/clipboard_system.h"
#include "clipboard/clipboard_text.h"

namespace kestrava {

namespace {

constexpr const char* kCannotOpen = "não foi possível abrir a área de transferência";

std::wstring wide(const HostPath& p) { return std::wstring(p.begin(), p.end()); }
HostPath host(std::wstring_view p) { return HostPath(p.begin(), p.end()); }

std::optional<FileFacts> detailsOf(const HostPath& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data) == 0) {
    return std::nullopt;
  }
  FileFacts f;
  f.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A device is neither a folder nor a regular file.
  f.regular = !f.folder && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // The two 32-bit halves are joined; high 1 and low 0 give 4294967296 bytes.
  f.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
  return f;
}

class WinClipboardAccess final : public ClipboardAccess {
 public:
  WinClipboardAccess(std::function<void*()> owner, PathRules rules)
      : owner_(std::move(owner)), rules_(std::move(rules)) {}

  Result<std::optional<std::u16string>> readTextBlock() override {
    win::OpenedClipboard clipboard(ownerWindow());
    if (!clipboard) return Error(kCannotOpen);
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    // A clipboard with no text format is not an error: the result is an empty optional.
    if (data == nullptr) return std::optional<std::u16string>();
    win::LockedGlobal locked(data);
    if (locked.get() == nullptr) return Error("não foi possível ler a área de transferência");
    // GlobalSize counts bytes, and the window halves and caps them, so the copy never reads past
    // the block: a 7-byte block copies 3 units.
    const std::size_t units = clipboardReadWindow(GlobalSize(data));
    std::u16string block(units, u'\0');
    std::memcpy(block.data(), locked.get(), units * sizeof(char16_t));
    return std::optional<std::u16string>(std::move(block));
  }

  Result<FileList> readFileList() override {
    win::OpenedClipboard clipboard(ownerWindow());
    if (!clipboard) return Error(kCannotOpen);
    return hdropPaths(GetClipboardData(CF_HDROP), rules_);
  }

  Status putBlock(ClipFormat format, std::string_view bytes, BlockMessages messages) override {
    // The block is allocated and filled before the clipboard is opened, so a failure here returns
    // without emptying the clipboard.
    win::Global mem(GlobalAlloc(GMEM_MOVEABLE, bytes.size()));
    if (!mem) return Error(messages.noMemory);
    {
      win::LockedGlobal locked(mem.get());
      if (locked.get() == nullptr) return Error(messages.cannotLock);
      std::memcpy(locked.get(), bytes.data(), bytes.size());
    }
    win::OpenedClipboard clipboard(ownerWindow());
    if (!clipboard) return Error(kCannotOpen);
    EmptyClipboard();
    // Any format other than UnicodeText is written as CF_HDROP.
    const UINT id = format == ClipFormat::UnicodeText ? CF_UNICODETEXT : CF_HDROP;
    // Refused, the block is still ours and `mem` frees it.
    if (SetClipboardData(id, mem.get()) == nullptr) {
      return Error("não foi possível gravar na área de transferência");
    }
    mem.release();  // the clipboard's now
    return {};
  }

 private:
  HWND ownerWindow() const { return owner_ ? static_cast<HWND>(owner_()) : nullptr; }

  const std::function<void*()> owner_;
  const PathRules rules_;
};

class WinHostFiles final : public HostFiles {
 public:
  std::optional<HostPath> fullPath(const HostPath& path) const override {
    const std::wstring in = wide(path);
    std::wstring out(MAX_PATH, L'\0');
    // The first round tries MAX_PATH. When that is short, n is the needed size including the
    // terminator, and the second round uses it. A second shortfall gives nullopt.
    for (int round = 0; round < 2; ++round) {
      const DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(out.size()), out.data(),
                                       nullptr);
      if (n == 0) return std::nullopt;
      // On success n excludes the terminator, so it is always below the buffer size.
      if (n < out.size()) return host(std::wstring_view(out.data(), n));
      out.assign(n, L'\0');  // n counts the terminator when the buffer was short
    }
    return std::nullopt;
  }
  std::optional<FileFacts> details(const HostPath& path) const override { return detailsOf(path); }
};

}  // namespace

FileList hdropPaths(void* drop, const PathRules& rules) {
  FileList list;
  HDROP h = static_cast<HDROP>(drop);
  if (h == nullptr) return list;
  // Index 0xFFFFFFFF asks for the number of files, not a name.
  const UINT count = DragQueryFileW(h, 0xFFFFFFFF, nullptr, 0);
  if (static_cast<int>(count) <= 0) return list;
  // Entries past kClipboardMaxFiles are neither counted nor listed.
  for (UINT i = 0; i < count && i < kClipboardMaxFiles; ++i) {
    const UINT length = DragQueryFileW(h, i, nullptr, 0);
    if (length == 0) continue;
    std::wstring buf(length + 1, L'\0');
    DragQueryFileW(h, i, buf.data(), length + 1);
    // Built from c_str, the view ends at the first zero, whatever length was reported.
    const std::wstring_view text(buf.c_str());
    if (text.empty()) continue;
    const HostPath path = host(text);
    const std::optional<FileFacts> facts = detailsOf(path);
    // An entry whose attributes cannot be read is skipped without being counted.
    if (!facts) continue;
    if (facts->folder) {
      ++list.folders;
    } else {
      list.files.push_back(rules.cleanPath(path));
    }
  }
  return list;
}

std::unique_ptr<ClipboardAccess> NewClipboardAccess(std::function<void*()> owner, PathRules rules) {
  return std::make_unique<WinClipboardAccess>(std::move(owner), std::move(rules));
}

std::unique_ptr<HostFiles> NewHostFiles() { return std::make_unique<WinHostFiles>(); }

}  // namespace kestrava
