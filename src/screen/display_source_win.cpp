/*
 * Implements DisplaySource with GDI. Displays enumerates the monitors and prefers each one's
 * current display mode for its rectangle. Capture copies a desktop rectangle through a memory DC
 * and bitmap, then reads it back as 32-bit top-down rows into a buffer the source keeps. The
 * returned view borrows that buffer, so it is valid only until the next Capture.
 */
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/utf.h"
#include "base/win_handle.h"
#include "screen/display_source.h"

namespace kestrava {

namespace {

Error gdiError(const char* what) {
  DWORD code = GetLastError();
  std::string text = std::string("falha na captura de tela (") + what + ")";
  // A last-error code of 0 leaves only the failing step's name in the text.
  if (code != 0) text += ": " + SystemErrorText(code);
  return Error(text);
}

BOOL CALLBACK collectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  // param is the address of the vector that Displays passed in.
  auto* out = reinterpret_cast<std::vector<Rect>*>(param);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  // A monitor whose information cannot be read is skipped; returning TRUE keeps the enumeration
  // going.
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  // The current display mode gives position and size in physical pixels; the monitor rectangle
  // of an agent that declares no DPI awareness may be scaled.
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode)) {
    const int x = mode.dmPosition.x, y = mode.dmPosition.y;
    // Rect holds the min and max corners: a 1920x1080 mode at (1920, 0) gives {1920, 0, 3840,
    // 1080}.
    out->push_back({x, y, x + static_cast<int>(mode.dmPelsWidth), y + static_cast<int>(mode.dmPelsHeight)});
  } else {
    // Fallback when the display mode cannot be read: the monitor rectangle, which may be scaled.
    const RECT& r = info.rcMonitor;
    out->push_back({r.left, r.top, r.right, r.bottom});
  }
  return TRUE;
}

class GdiDisplaySource final : public DisplaySource {
 public:
  std::vector<Rect> Displays() override {
    std::vector<Rect> out;
    EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&out));
    return out;
  }

  Result<ImageView> Capture(const Rect& rect) override {
    const int w = rect.width(), h = rect.height();
    // A zero width such as {10, 10, 10, 20} is refused before any GDI object is made.
    if (w <= 0 || h <= 0) return Error("falha na captura de tela (retângulo vazio)");

    HWND desktop = GetDesktopWindow();
    win::WindowDc screen(desktop);
    if (!screen) return gdiError("GetDC");
    win::MemoryDc mem(CreateCompatibleDC(screen.get()));
    if (!mem) return gdiError("CreateCompatibleDC");
    win::Bitmap bitmap(CreateCompatibleBitmap(screen.get(), w, h));
    if (!bitmap) return gdiError("CreateCompatibleBitmap");
    BOOL copied;
    {
      // The bitmap is deselected when this scope ends, before GetDIBits, which requires that the
      // bitmap not be selected into a DC.
      win::Selected selected(mem.get(), bitmap.get());
      copied = BitBlt(mem.get(), 0, 0, w, h, screen.get(), rect.minX, rect.minY, SRCCOPY);
    }
    if (!copied) return gdiError("BitBlt");

    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    // At 32 bits per pixel the rows need no padding, so stride is w * 4; 1920x1080 needs 8294400
    // bytes.
    const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
    // Resized only when the frame size changes, so same-size captures reuse the allocation.
    if (pixels_.size() != bytes) pixels_.resize(bytes);
    if (GetDIBits(mem.get(), bitmap.get(), 0, static_cast<UINT>(h), pixels_.data(), &bi, DIB_RGB_COLORS) == 0)
      return gdiError("GetDIBits");

    // B, G, R and an undefined fourth byte: the hash skips it and the encoder ignores it.
    return ImageView{pixels_.data(), pixels_.size(), w, h, w * 4, PixelOrder::kBGRA};
  }

 private:
  std::vector<std::uint8_t> pixels_;  // reused from frame to frame
};

}  // namespace

std::unique_ptr<DisplaySource> CreateDisplaySource() { return std::make_unique<GdiDisplaySource>(); }

}  // namespace kestrava
