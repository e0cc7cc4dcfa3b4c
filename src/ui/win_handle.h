// Ownership of Win32 objects: one move-only handle wrapper for everything the window creates
// (GDI objects, icons, windows), a guard that puts back what SelectObject replaced, and guards
// for the clipboard and locked global memory.
#pragma once

#include <windows.h>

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

struct GdiCloser {
  void operator()(HGDIOBJ h) const noexcept { DeleteObject(h); }
};
struct IconCloser {
  void operator()(HICON h) const noexcept { DestroyIcon(h); }
};
struct WindowCloser {
  void operator()(HWND h) const noexcept { DestroyWindow(h); }
};

using Brush = UniqueHandle<HBRUSH, GdiCloser>;
using Pen = UniqueHandle<HPEN, GdiCloser>;
using Font = UniqueHandle<HFONT, GdiCloser>;
using Region = UniqueHandle<HRGN, GdiCloser>;
using Bitmap = UniqueHandle<HBITMAP, GdiCloser>;
using Icon = UniqueHandle<HICON, IconCloser>;
using Window = UniqueHandle<HWND, WindowCloser>;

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
