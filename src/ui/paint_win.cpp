/*
 * Win32 GDI helpers that paint the agent window's custom parts into a device context the caller
 * supplies: the white card with the ID and password, the status pill, the badge panel in its
 * active, expired and idle forms, and the owner-drawn buttons, plus building an icon from image
 * bytes. Each drawing call creates its pens, brushes and regions on the spot and holds them, and
 * any font or object it selects, in scoped `win::` wrappers for that call only. All UTF-8 text
 * goes through `utf16`, so text with an embedded NUL draws nothing. The badge panel works only
 * from a `WindowView` and the time it is given, while the pill reads its text from the panel
 * control.
 */
#include "ui/paint_win.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf.h"
#include "base/win_handle.h"

namespace kestrava::ui {

namespace {

// DrawTextW formats.
constexpr UINT kLeftLine = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
// The ellipsis variants end an overlong single line with "..." so it is not cut mid-glyph at the
// rectangle edge.
constexpr UINT kLeftLineEllipsis = kLeftLine | DT_END_ELLIPSIS;
constexpr UINT kCentredLine = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
constexpr UINT kCentredLineEllipsis = kCentredLine | DT_END_ELLIPSIS;
constexpr UINT kRightLine = DT_RIGHT | DT_VCENTER | DT_SINGLELINE;
// The only multi-line format; `DT_VCENTER` takes effect only with `DT_SINGLELINE`, so wrapped text
// is anchored at the top.
constexpr UINT kWrapped = DT_LEFT | DT_TOP | DT_WORDBREAK;

// Reads at most 511 characters, so longer captions are cut; a failed or empty read gives an empty
// string.
std::wstring windowText(HWND h) {
  wchar_t buf[512];
  const int n = GetWindowTextW(h, buf, static_cast<int>(std::size(buf)));
  return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void drawWideIn(HDC dc, HFONT font, COLORREF colour, const std::wstring& text, RECT rc,
                UINT format) {
  win::Selected keep(dc, font);
  // A transparent background keeps `DrawTextW` from painting a box over the rounded fills behind
  // the text.
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colour);
  // A length of -1 means the text runs to its NUL. `rc` is a copy, so the caller's rectangle is
  // left untouched.
  DrawTextW(dc, text.c_str(), -1, &rc, format);
}

// The check mark of the idle badge panel, in a 26-pixel circle at (l, t). Drawn with a pen
// rather than as U+2713: the fonts Wine falls back to on a bare machine (and some Windows
// fallbacks) lack that glyph and would show an empty box. Two one-pixel strokes, one under the
// other, stay crisp where a two-pixel geometric pen comes out blotchy.
void drawCheckMark(HDC dc, int l, int t, COLORREF colour) {
  win::Pen pen(CreatePen(PS_SOLID, 1, colour));
  win::Selected keepPen(dc, pen.get());
  // For a circle at (0, 0), the first stroke runs (8,12)→(11,15)→(18,8) and the second is the same
  // path one pixel lower.
  for (int dy : {0, 1}) {
    const POINT stroke[] = {{l + 8, t + 12 + dy}, {l + 11, t + 15 + dy}, {l + 18, t + 8 + dy}};
    Polyline(dc, stroke, static_cast<int>(std::size(stroke)));
  }
}

}  // namespace

std::wstring utf16(std::string_view text) {
  // Any text containing NUL becomes empty rather than being drawn only up to the NUL.
  if (text.find('\0') != std::string_view::npos) return {};
  return Widen(text);
}

HFONT createCustomFont(const wchar_t* face, int height, int weight) {
  HFONT f = CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, face);
  // When creation fails the stock GUI font is returned instead, so callers never get a null font.
  return f != nullptr ? f : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void fillRect(HDC dc, int l, int t, int r, int b, COLORREF colour) {
  win::Brush brush(CreateSolidBrush(colour));
  RECT rc{l, t, r, b};
  FillRect(dc, &rc, brush.get());
}

void drawRoundRect(HDC dc, int l, int t, int r, int b, COLORREF fill, COLORREF outline,
                   int penWidth, int radius) {
  win::Brush brush(CreateSolidBrush(fill));
  win::Pen pen(CreatePen(PS_SOLID, penWidth, outline));
  win::Selected keepBrush(dc, brush.get());
  win::Selected keepPen(dc, pen.get());
  // `radius` is used for both the width and the height of the corner ellipse.
  RoundRect(dc, l, t, r, b, radius, radius);
}

void drawTextIn(HDC dc, HFONT font, COLORREF colour, std::string_view text, int l, int t, int r,
                int b, UINT format) {
  drawWideIn(dc, font, colour, utf16(text), RECT{l, t, r, b}, format);
}

void drawCardPanel(HDC dc, const RECT& rc, const Fonts& fonts, const std::string& id,
                   const std::string& password) {
  const int L = rc.left, T = rc.top, R = rc.right, B = rc.bottom;
  {
    // The region's right and bottom edges are exclusive, hence +1. The clip makes the white body
    // and the 6-pixel stripe on the left follow the 28-pixel rounded corners, and it is removed
    // before the outline is drawn.
    win::Region clip(CreateRoundRectRgn(L, T, R + 1, B + 1, 28, 28));
    SelectClipRgn(dc, clip.get());
    fillRect(dc, L, T, R, B, hex(0xFFFFFF));
    fillRect(dc, L, T, L + 6, B, hex(0x1F82B5));
    SelectClipRgn(dc, nullptr);
  }
  {
    win::Pen pen(CreatePen(PS_SOLID, 1, hex(0xE2E8F0)));
    // A hollow brush makes `RoundRect` draw only the outline over the fill already painted.
    win::Selected keepBrush(dc, GetStockObject(HOLLOW_BRUSH));
    win::Selected keepPen(dc, pen.get());
    RoundRect(dc, L, T, R, B, 28, 28);
  }
  // A one-pixel separator 120 pixels below the top, inset 20 pixels on each side.
  fillRect(dc, L + 20, T + 120, R - 20, T + 121, hex(0xEEF2F6));

  // The copy buttons sit on the card's right part.
  const int textRight = R - 120;
  drawTextIn(dc, fonts.caption, hex(0x475569), "ID DE ACESSO", L + 16, T + 8, textRight, T + 22,
             kLeftLine);
  drawTextIn(dc, fonts.id, hex(0x0F172A), id, L + 15, T + 20, textRight, T + 64,
             kLeftLineEllipsis);
  drawTextIn(dc, fonts.caption, hex(0x475569), "SENHA TEMPORÁRIA", L + 16, T + 64, textRight,
             T + 78, kLeftLine);
  drawTextIn(dc, fonts.password, hex(0x1A6F9A), password, L + 15, T + 76, textRight, T + 108,
             kLeftLineEllipsis);
}

void drawStatusPill(HWND panel, HDC dc, const RECT& rc, const Fonts& fonts, bool online) {
  const int L = rc.left, T = rc.top, R = rc.right, B = rc.bottom;
  std::wstring text = windowText(panel);
  // When the panel has no text yet, the pill shows `kStatusConnecting`.
  if (text.empty()) text = Widen(kStatusConnecting);

  // Measured with the font it is drawn in: the paint context's default font is narrower than
  // the pill font on some systems, which would cut even a short status.
  SIZE extent{};
  {
    win::Selected keep(dc, fonts.pill);
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  }
  // The pill is the text width plus 40, capped at the rectangle width, and is centred: a 100-pixel
  // text in a 300-pixel rectangle gives a width of 140 and a left edge of L+80.
  const int pillWidth = std::min<int>(R - L, extent.cx + 40);
  const int pillLeft = L + (R - L - pillWidth) / 2;

  drawRoundRect(dc, pillLeft, T, pillLeft + pillWidth, B, online ? hex(0xECFDF5) : hex(0xF1F5F9),
                online ? hex(0xA7F3D0) : hex(0xE2E8F0), 1, 22);
  const COLORREF dot = online ? hex(0x10B981) : hex(0x94A3B8);
  // A 7-pixel dot 12 pixels inside the pill; the text starts at 26 and ends 10 pixels before the
  // pill's right edge.
  drawRoundRect(dc, pillLeft + 12, T + 7, pillLeft + 19, T + 14, dot, dot, 1, 7);
  drawWideIn(dc, fonts.pill, online ? hex(0x047857) : hex(0x475569), text,
             RECT{pillLeft + 26, T, pillLeft + pillWidth - 10, B}, kLeftLineEllipsis);
}

void drawBadgePanel(HDC dc, const RECT& rc, const Fonts& fonts, const WindowView& view,
                    SteadyTime now) {
  const int L = rc.left, T = rc.top, R = rc.right, B = rc.bottom;

  if (view.badgeActive) {
    // The colour from `corDoCracha` serves both as the panel outline and as the colour of the
    // colour name.
    const COLORREF badge = static_cast<COLORREF>(corDoCracha(view.badgeColorName));
    drawRoundRect(dc, L, T, R, B, hex(0x0F172A), badge, 2, 24);
    // The code is zero-padded to two digits, so 7 becomes "07".
    drawTextIn(dc, fonts.badgeCode, hex(0xFFFFFF), fmt::format("{:02d}", view.badgeCode), L + 18,
               T, L + 96, B, kCentredLine);
    fillRect(dc, L + 100, T + 14, L + 101, B - 14, hex(0x334155));
    drawTextIn(dc, fonts.caption, hex(0x94A3B8), "SEU CRACHÁ DE SEGURANÇA", L + 112, T + 8,
               R - 150, T + 24, kLeftLine);
    if (view.badgeExpired) {
      drawTextIn(dc, fonts.badgeColor, hex(0xF87171), "EXPIRADO", L + 112, T + 22, R - 150,
                 T + 50, kLeftLine);
    } else {
      drawTextIn(dc, fonts.badgeColor, badge, view.badgeColorName, L + 112, T + 22, R - 150,
                 T + 50, kLeftLine);
    }
    drawTextIn(dc, fonts.small, hex(0xCBD5E1),
               view.badgeExpired ? "O técnico precisa conectar de novo."
                                 : "Confirme este número e esta cor com o técnico.",
               L + 112, T + 52, R - 20, T + 70, kLeftLineEllipsis);
    // An expired badge shows no countdown.
    if (view.badgeExpired) return;
    drawTextIn(dc, fonts.small, hex(0x94A3B8),
               fmt::format("válido por {} s", badgeSecondsLeft(view.badgeExpiresAt, now)),
               R - 150, T + 8, R - 16, T + 24, kRightLine);
    return;
  }

  drawRoundRect(dc, L, T, R, B, hex(0xF8FAFC), hex(0xE2E8F0), 1, 24);
  // An empty idle text falls back to `kBadgeIdleDefault`.
  const std::string message =
      view.badgeIdleText.empty() ? std::string(kBadgeIdleDefault) : view.badgeIdleText;
  // Failure messages get a red "!" circle; all others get the green check mark.
  const bool failure = isFailureMessage(message);
  // Centres the 26-pixel icon vertically: in an 80-pixel panel, y is T+27.
  const int y = T + (B - T - 26) / 2;
  if (failure) {
    drawRoundRect(dc, L + 16, y, L + 42, y + 26, hex(0xFEF2F2), hex(0xFCA5A5), 1, 26);
    drawTextIn(dc, fonts.strong, hex(0xB91C1C), "!", L + 16, y, L + 42, y + 26, kCentredLine);
  } else {
    drawRoundRect(dc, L + 16, y, L + 42, y + 26, hex(0xECFDF5), hex(0xA7F3D0), 1, 26);
    drawCheckMark(dc, L + 16, y, hex(0x047857));
  }
  // A wrapping message fills the whole text area from T+12 to T+70, so the two explanatory lines
  // below are not drawn.
  if (idleMessageWraps(message)) {
    drawTextIn(dc, fonts.strong, hex(0x0F172A), message, L + 56, T + 12, R - 16, T + 70, kWrapped);
    return;
  }
  drawTextIn(dc, fonts.strong, hex(0x0F172A), message, L + 56, T + 12, R - 16, T + 34,
             kLeftLineEllipsis);
  drawTextIn(dc, fonts.small, hex(0x55657A),
             "A conexão é confirmada pelo crachá exibido nesta tela.", L + 56, T + 36, R - 16,
             T + 52, kLeftLineEllipsis);
  drawTextIn(dc, fonts.small, hex(0x64748B), "O técnico vê três opções e precisa apontar a sua.",
             L + 56, T + 54, R - 16, T + 70, kLeftLineEllipsis);
}

void drawOwnedButton(const DRAWITEMSTRUCT& item, bool unattendedOn) {
  HDC dc = item.hDC;
  // With no DC, nothing is drawn.
  if (dc == nullptr) return;
  const std::wstring caption = windowText(item.hwndItem);
  // Selects the button's own font, so the caption uses whatever font the button was given.
  auto font = reinterpret_cast<HFONT>(SendMessageW(item.hwndItem, WM_GETFONT, 0, 0));
  win::Selected keepFont(dc, font);

  const int id = static_cast<int>(item.CtlID);
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  // Disabled wins over everything. The unattended button gets its red look only while
  // `unattendedOn` is set; any other ID uses the plain white style.
  COLORREF fill, outline, text;
  if (disabled) {
    fill = hex(0xF1F5F9), outline = hex(0xE2E8F0), text = hex(0x94A3B8);
  } else if (id == kCopySupportButton) {
    fill = hex(0xEDF6FB), outline = hex(0xD7EAF5), text = hex(0x1A6F9A);
  } else if (id == kEndButton) {
    fill = hex(0xFEF6F6), outline = hex(0xF2CCCC), text = hex(0xB91C1C);
  } else if (id == kUnattendedButton && unattendedOn) {
    fill = hex(0xFEF2F2), outline = hex(0xFCA5A5), text = hex(0xB91C1C);
  } else {
    fill = hex(0xFFFFFF), outline = hex(0xCBD5E1), text = hex(0x0F172A);
  }
  // Pressing changes only the fill; the outline and the text colour stay, and a disabled button
  // shows no pressed state.
  if ((item.itemState & ODS_SELECTED) != 0 && !disabled) {
    fill = id == kCopySupportButton ? hex(0xF9F1E4)
           : id == kEndButton       ? hex(0xFDEDED)
                                    : hex(0xE8EEF5);
  }

  const RECT& rc = item.rcItem;
  drawRoundRect(dc, rc.left, rc.top, rc.right, rc.bottom, fill, outline, 1, 10);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, text);
  RECT textRect = rc;
  DrawTextW(dc, caption.c_str(), -1, &textRect, kCentredLineEllipsis);
  if ((item.itemState & ODS_FOCUS) != 0) {
    // The focus rectangle is inset 4 pixels so it sits inside the rounded outline.
    RECT focus{rc.left + 4, rc.top + 4, rc.right - 4, rc.bottom - 4};
    DrawFocusRect(dc, &focus);
  }
}

HICON criaIconeTalvex(std::span<const std::uint8_t> image, int size) {
  // Empty bytes give `nullptr`; otherwise TRUE asks for an icon rather than a cursor, sized `size`
  // by `size`. The `const_cast` is there only because the API takes a non-const pointer.
  if (image.empty()) return nullptr;
  return CreateIconFromResourceEx(const_cast<BYTE*>(image.data()),
                                  static_cast<DWORD>(image.size()), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

}  // namespace kestrava::ui
