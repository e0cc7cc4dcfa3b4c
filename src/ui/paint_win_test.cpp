// The window's drawing, painted into a bitmap of its own (needs no window).
#include "ui/paint_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/win_handle.h"

namespace kestrava::ui {
namespace {

constexpr int kPanelWidth = 460, kPanelHeight = 88;  // the badge panel's size in the window
constexpr int kMark = 26;                            // the idle mark's circle

// The idle badge panel painted with its text in a font of the given height; returns the pixels
// of the mark's circle, 0xRRGGBB each.
std::vector<std::uint32_t> idleMarkPixels(int textHeight) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = kPanelWidth;
  bi.bmiHeader.biHeight = -kPanelHeight;  // top row first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  win::Bitmap dib(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  EXPECT_TRUE(dib && bits != nullptr);
  if (!dib || bits == nullptr) return {};
  HDC dc = CreateCompatibleDC(nullptr);
  std::vector<std::uint32_t> out;
  {
    win::Selected keepBitmap(dc, dib.get());
    fillRect(dc, 0, 0, kPanelWidth, kPanelHeight, kBackground);
    win::Font strong(createCustomFont(L"Segoe UI", textHeight, 600));
    win::Font small(createCustomFont(L"Segoe UI", -11, 400));
    Fonts fonts;
    fonts.strong = strong.get();
    fonts.small = small.get();
    const WindowView idle;  // the default idle message: the check mark
    drawBadgePanel(dc, RECT{0, 0, kPanelWidth, kPanelHeight}, fonts, idle,
                   std::chrono::steady_clock::now());
    GdiFlush();
    const auto* px = static_cast<const std::uint32_t*>(bits);
    const int top = (kPanelHeight - kMark) / 2;
    for (int y = top; y < top + kMark; ++y) {
      for (int x = 16; x < 16 + kMark; ++x) out.push_back(px[y * kPanelWidth + x] & 0xFFFFFF);
    }
  }
  DeleteDC(dc);
  return out;
}

// The check mark is drawn, not typed: the same pixels whatever the panel's text font, so a
// font without the check glyph cannot turn it into an empty box.
TEST(BadgePanelPaint, IdleCheckMarkDoesNotDependOnTheTextFont) {
  const std::vector<std::uint32_t> small = idleMarkPixels(-13);
  const std::vector<std::uint32_t> large = idleMarkPixels(-26);
  ASSERT_EQ(small.size(), static_cast<std::size_t>(kMark * kMark));
  EXPECT_EQ(small, large);
  // And it is there: strokes in the mark's green inside the circle's pale fill.
  const auto ink = std::count(small.begin(), small.end(), 0x047857u);
  EXPECT_GE(ink, 12);
  EXPECT_GT(std::count(small.begin(), small.end(), 0xECFDF5u), ink);
}

}  // namespace
}  // namespace kestrava::ui
