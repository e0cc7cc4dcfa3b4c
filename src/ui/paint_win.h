// The window's own drawing: primitives, the three panels, the owner-drawn buttons, the fonts
// and the window icons. Everything draws straight into the device context it is handed; brushes,
// pens and regions live for one shape.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ui/window_state.h"

namespace kestrava::ui {

// #RRGGBB as a Windows colour value (red in the low byte).
constexpr COLORREF hex(std::uint32_t rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

inline constexpr COLORREF kBackground = hex(0xF4F6F9);
inline constexpr COLORREF kSeparator = hex(0xE5EAF0);

// Control identifiers.
enum ControlId : int {
  kEndButton = 1001,
  kCopyIdButton = 1002,
  kCopyPasswordButton = 1003,
  kCopySupportButton = 1004,
  kElevateButton = 1005,
  kUnattendedButton = 1006,
  kCopyFixedPasswordButton = 1007,
  kPasteTicketButton = 1008,
  kCardPanel = 1100,
  kStatusPanel = 1101,
  kBadgePanel = 1102,
  kSeparatorPanel = 1103,
};

// The twelve fonts, created once by the window.
struct Fonts {
  HFONT title{}, body{}, strong{}, ticket{}, button{}, small{}, caption{}, id{}, password{},
      pill{}, badgeCode{}, badgeColor{};
};

// NUL-terminated UTF-16 for a Win32 call; empty (drawn as nothing) when the text holds a NUL.
std::wstring utf16(std::string_view text);

HFONT createCustomFont(const wchar_t* face, int height, int weight);
void fillRect(HDC dc, int l, int t, int r, int b, COLORREF colour);
void drawRoundRect(HDC dc, int l, int t, int r, int b, COLORREF fill, COLORREF outline,
                   int penWidth, int radius);
void drawTextIn(HDC dc, HFONT font, COLORREF colour, std::string_view text, int l, int t, int r,
                int b, UINT format);

void drawCardPanel(HDC dc, const RECT& rc, const Fonts& fonts, const std::string& id,
                   const std::string& password);
void drawStatusPill(HWND panel, HDC dc, const RECT& rc, const Fonts& fonts, bool online);
void drawBadgePanel(HDC dc, const RECT& rc, const Fonts& fonts, const WindowView& view,
                    SteadyTime now);
void drawOwnedButton(const DRAWITEMSTRUCT& item, bool unattendedOn);

// An icon from an icon-resource image; null for an empty image or when the system refuses it.
HICON criaIconeTalvex(std::span<const std::uint8_t> image, int size);

}  // namespace kestrava::ui
