// kestrava-input-probe: a window that writes down the input it receives, for end-to-end tests of
// remote input. It covers a rectangle of the desktop (the whole primary screen by default),
// stays on top, takes the focus, and prints one JSON line per event on standard output:
//
//   {"ev":"ready","x":0,"y":0,"width":1280,"height":800}
//   {"ev":"move","x":640,"y":400}                      desktop coordinates
//   {"ev":"down","button":"left","x":640,"y":400}      also "up"; left, right, middle
//   {"ev":"wheel","delta":-120,"horizontal":false}
//   {"ev":"key","vk":17,"down":true,"extended":false}  every key down and up, modifiers too
//   {"ev":"char","code":233,"text":"é"}                characters after translation; a
//                                                      surrogate pair arrives as one character
//
//   kestrava-input-probe [--rect X Y W H] [--exit-after-ms N] [--color RRGGBB] [--animate MS]
//
// --color paints the window in that colour instead of white, so that a test can find it on a
// picture of the screen. --animate repaints the window in a new colour every MS milliseconds: a screen that never
// stops changing, for measuring the frame rate a technician sees.
//
// Ends on WM_CLOSE, or after N ms (default 120000).
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/utf.h"
#include "base/win_handle.h"

namespace win = kestrava::win;

namespace {

constexpr UINT_PTR kExitTimer = 1;
constexpr UINT_PTR kAnimateTimer = 2;
wchar_t pendingHigh = 0;
unsigned animationStep = 0;  // 0: not animating
COLORREF paintColour = RGB(255, 255, 255);

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out;
}

void emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emitButton(HWND hwnd, const char* what, const char* button, LPARAM lp) {
  POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  ClientToScreen(hwnd, &p);
  char buf[128];
  std::snprintf(buf, sizeof buf, R"({"ev":"%s","button":"%s","x":%ld,"y":%ld})", what, button, p.x, p.y);
  emit(buf);
}

void emitChar(unsigned code, const std::wstring& units) {
  char buf[64];
  std::snprintf(buf, sizeof buf, R"({"ev":"char","code":%u,"text":")", code);
  emit(buf + jsonEscape(kestrava::Narrow(units)) + "\"}");
}

LRESULT CALLBACK probeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  char buf[128];
  switch (msg) {
    case WM_MOUSEMOVE: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ClientToScreen(hwnd, &p);
      std::snprintf(buf, sizeof buf, R"({"ev":"move","x":%ld,"y":%ld})", p.x, p.y);
      emit(buf);
      return 0;
    }
    case WM_LBUTTONDOWN: emitButton(hwnd, "down", "left", lp); return 0;
    case WM_LBUTTONUP: emitButton(hwnd, "up", "left", lp); return 0;
    case WM_RBUTTONDOWN: emitButton(hwnd, "down", "right", lp); return 0;
    case WM_RBUTTONUP: emitButton(hwnd, "up", "right", lp); return 0;
    case WM_MBUTTONDOWN: emitButton(hwnd, "down", "middle", lp); return 0;
    case WM_MBUTTONUP: emitButton(hwnd, "up", "middle", lp); return 0;
    case WM_LBUTTONDBLCLK: emitButton(hwnd, "down", "left", lp); return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      std::snprintf(buf, sizeof buf, R"({"ev":"wheel","delta":%d,"horizontal":%s})",
                    GET_WHEEL_DELTA_WPARAM(wp), msg == WM_MOUSEHWHEEL ? "true" : "false");
      emit(buf);
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      if (wp != VK_PACKET) {  // VK_PACKET is a typed character; it arrives as WM_CHAR too
        const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
        std::snprintf(buf, sizeof buf, R"({"ev":"key","vk":%u,"down":%s,"extended":%s})",
                      static_cast<unsigned>(wp), down ? "true" : "false", (lp & (1 << 24)) ? "true" : "false");
        emit(buf);
      }
      if (msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP) return 0;  // no system menu on Alt
      break;
    case WM_CHAR:
    case WM_SYSCHAR: {
      const wchar_t u = static_cast<wchar_t>(wp);
      if (u >= 0xD800 && u <= 0xDBFF) {
        pendingHigh = u;
        return 0;
      }
      if (u >= 0xDC00 && u <= 0xDFFF && pendingHigh != 0) {
        const unsigned code = 0x10000 + ((pendingHigh - 0xD800u) << 10) + (u - 0xDC00u);
        emitChar(code, std::wstring{pendingHigh, u});
        pendingHigh = 0;
        return 0;
      }
      pendingHigh = 0;
      emitChar(u, std::wstring(1, u));
      return 0;
    }
    case WM_TIMER:
      if (wp == kExitTimer) DestroyWindow(hwnd);
      if (wp == kAnimateTimer) {
        ++animationStep;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      const unsigned k = animationStep * 37;
      win::Brush brush(CreateSolidBrush(animationStep != 0 ? RGB(k % 256, (k / 3) % 256, 255 - k % 256) : paintColour));
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(dc, &r, brush.get());
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int argc = 0;
  win::LocalMemory<wchar_t*> args(CommandLineToArgvW(GetCommandLineW(), &argc));
  wchar_t** argv = args.get();
  int x = 0, y = 0, w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  UINT exitAfter = 120000;
  UINT animateMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--rect" && i + 4 < argc) {
      x = _wtoi(argv[i + 1]), y = _wtoi(argv[i + 2]), w = _wtoi(argv[i + 3]), h = _wtoi(argv[i + 4]);
      i += 4;
    } else if (a == L"--exit-after-ms" && i + 1 < argc) {
      exitAfter = static_cast<UINT>(_wtoi(argv[++i]));
    } else if (a == L"--color" && i + 1 < argc) {
      const unsigned long rgb = std::wcstoul(argv[++i], nullptr, 16);
      paintColour = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    } else if (a == L"--animate" && i + 1 < argc) {
      animateMs = static_cast<UINT>(_wtoi(argv[++i]));
    } else {
      std::fputs("usage: kestrava-input-probe [--rect X Y W H] [--exit-after-ms N] [--color RRGGBB] [--animate MS]\n", stderr);
      return 2;
    }
  }
  args.reset();

  WNDCLASSW wc{};
  wc.lpfnWndProc = probeProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = L"KestravaInputProbe";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"Kestrava input probe", WS_POPUP | WS_VISIBLE,
                              x, y, w, h, nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) return 1;
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  SetTimer(hwnd, kExitTimer, exitAfter, nullptr);
  if (animateMs > 0) {
    animationStep = 1;
    SetTimer(hwnd, kAnimateTimer, animateMs, nullptr);
  }

  char buf[128];
  std::snprintf(buf, sizeof buf, R"({"ev":"ready","x":%d,"y":%d,"width":%d,"height":%d})", x, y, w, h);
  emit(buf);

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
