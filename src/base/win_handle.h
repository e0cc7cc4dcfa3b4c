// Ownership of Win32 objects: one move-only handle wrapper for everything the agent and its test
// helpers open (kernel handles, WinHTTP handles, BCrypt handles, GDI objects, icons,
// memory the system allocated for us), a guard that puts back what SelectObject replaced, and
// guards for a window's device context, the clipboard and locked global memory.
#pragma once

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <winhttp.h>

#include <atomic>
#include <utility>

namespace kestrava::win {

template <class T, class Closer>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T h) noexcept : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, T{})) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, T{}));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  T get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != T{}; }
  T release() noexcept { return std::exchange(h_, T{}); }
  void reset(T h = T{}) noexcept {
    if (h_ != T{}) Closer{}(h_);
    h_ = h;
  }

 private:
  T h_{};
};

struct KernelCloser {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
struct InternetCloser {
  void operator()(HINTERNET h) const noexcept { WinHttpCloseHandle(h); }
};
struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE h) const noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashCloser {
  void operator()(BCRYPT_HASH_HANDLE h) const noexcept { BCryptDestroyHash(h); }
};
struct LocalCloser {
  void operator()(void* p) const noexcept { LocalFree(p); }
};
struct CoTaskCloser {
  void operator()(void* p) const noexcept { CoTaskMemFree(p); }
};
struct GlobalCloser {
  void operator()(HGLOBAL h) const noexcept { GlobalFree(h); }
};
struct MemoryDcCloser {
  void operator()(HDC h) const noexcept { DeleteDC(h); }
};
struct GdiCloser {
  void operator()(HGDIOBJ h) const noexcept { DeleteObject(h); }
};
struct IconCloser {
  void operator()(HICON h) const noexcept { DestroyIcon(h); }
};

// A handle that one thread may close while another is blocked in a call on it (the call then
// fails): closing is atomic and idempotent.
template <class T, class Closer>
class AtomicHandle {
 public:
  AtomicHandle() = default;
  explicit AtomicHandle(T h) noexcept : h_(h) {}
  AtomicHandle(const AtomicHandle&) = delete;
  AtomicHandle& operator=(const AtomicHandle&) = delete;
  ~AtomicHandle() { reset(); }

  T get() const noexcept { return h_.load(); }
  T release() noexcept { return h_.exchange(T{}); }
  void reset() noexcept {
    T h = h_.exchange(T{});
    if (h != T{}) Closer{}(h);
  }

 private:
  std::atomic<T> h_{T{}};
};

// A kernel handle (process, token, event, file...). CreateFile's INVALID_HANDLE_VALUE must be
// turned into null before it is wrapped: see fileHandle.
using Handle = UniqueHandle<HANDLE, KernelCloser>;
using Internet = UniqueHandle<HINTERNET, InternetCloser>;
using Algorithm = UniqueHandle<BCRYPT_ALG_HANDLE, AlgorithmCloser>;
using Hash = UniqueHandle<BCRYPT_HASH_HANDLE, HashCloser>;
using MemoryDc = UniqueHandle<HDC, MemoryDcCloser>;
// A movable global block, ours until the clipboard takes it (release() then).
using Global = UniqueHandle<HGLOBAL, GlobalCloser>;
// Memory that the system allocated with LocalAlloc / CoTaskMemAlloc for the caller to free.
template <class T>
using LocalMemory = UniqueHandle<T*, LocalCloser>;
template <class T>
using CoTaskMemory = UniqueHandle<T*, CoTaskCloser>;

inline Handle fileHandle(HANDLE h) noexcept {
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

using Brush = UniqueHandle<HBRUSH, GdiCloser>;
using Pen = UniqueHandle<HPEN, GdiCloser>;
using Font = UniqueHandle<HFONT, GdiCloser>;
using Region = UniqueHandle<HRGN, GdiCloser>;
using Bitmap = UniqueHandle<HBITMAP, GdiCloser>;
using Icon = UniqueHandle<HICON, IconCloser>;

// Selects an object into a device context for one scope; a null object selects nothing.
class Selected {
 public:
  Selected(HDC dc, HGDIOBJ obj) noexcept
      : dc_(dc), old_(obj != nullptr ? SelectObject(dc, obj) : nullptr) {}
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;
  ~Selected() {
    if (old_ != nullptr) SelectObject(dc_, old_);
  }

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// A window's device context (GetDC), released for one scope.
class WindowDc {
 public:
  explicit WindowDc(HWND window) noexcept : window_(window), dc_(GetDC(window)) {}
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  ~WindowDc() {
    if (dc_ != nullptr) ReleaseDC(window_, dc_);
  }
  HDC get() const noexcept { return dc_; }
  explicit operator bool() const noexcept { return dc_ != nullptr; }

 private:
  HWND window_;
  HDC dc_;
};

// The clipboard, open for one scope.
class OpenedClipboard {
 public:
  explicit OpenedClipboard(HWND owner) noexcept : open_(OpenClipboard(owner) != FALSE) {}
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  ~OpenedClipboard() {
    if (open_) CloseClipboard();
  }
  explicit operator bool() const noexcept { return open_; }

 private:
  bool open_;
};

// A global memory block locked for one scope.
class LockedGlobal {
 public:
  explicit LockedGlobal(HGLOBAL mem) noexcept
      : mem_(mem), ptr_(mem != nullptr ? GlobalLock(mem) : nullptr) {}
  LockedGlobal(const LockedGlobal&) = delete;
  LockedGlobal& operator=(const LockedGlobal&) = delete;
  ~LockedGlobal() {
    if (ptr_ != nullptr) GlobalUnlock(mem_);
  }
  void* get() const noexcept { return ptr_; }

 private:
  HGLOBAL mem_;
  void* ptr_;
};

}  // namespace kestrava::win
