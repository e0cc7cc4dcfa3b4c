// kestrava-win-helper: reads and works the agent window from outside, as a person would with
// eyes and hands, for end-to-end tests under Wine. Every command prints one JSON object.
//
//   dump              the window's controls, texts and the colours its panels show
//   click ID          a click on the button ID (refused when hidden or disabled)
//   command ID        the same click without those checks
//   clip-get          the clipboard's Unicode text
//   clip-set TEXT     puts TEXT on the clipboard ("-": UTF-8 text read from standard input,
//                     which passes non-ASCII text whatever Wine's locale)
//   shot FILE         the whole display as a 24-bit BMP
//   dialogs           the message boxes on screen: title, texts, buttons
//   answer ID [TITLE] clicks button ID (1 OK, 6 Yes, 7 No) of a message box
//   wait [SECONDS]    waits for the agent window (default 20 s)
//
// Exit status: 0 done, 1 window/dialog not found or time-out, 2 usage, 3 control not usable.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/utf.h"
#include "base/win_handle.h"

using nlohmann::json;
using kestrava::Narrow;
using kestrava::Widen;
namespace win = kestrava::win;

namespace {

constexpr wchar_t kMainClass[] = L"KestravaAgentUI_V4";
constexpr UINT kTextTimeoutMs = 2000;

// Panel identifiers and the labels' places in the window's fixed layout (client coordinates).
constexpr int kCardPanel = 1100, kStatusPanel = 1101, kBadgePanel = 1102;
struct LabelPlace {
  const char* name;
  int x, y;
};
constexpr LabelPlace kLabels[] = {
    {"notice", 12, 90},      {"unattendedState", 12, 398}, {"unattendedDetail", 12, 416},
    {"privilege", 12, 492},  {"ticketCode", 12, 594},      {"title", 12, 14},
    {"subtitle", 12, 44},
};

void print(const json& j) {
  const std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

int fail(int code, const std::string& error) {
  print(json{{"ok", false}, {"error", error}});
  return code;
}

std::string textOf(HWND h) {
  wchar_t buf[4096];
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf),
                           SMTO_ABORTIFHUNG, kTextTimeoutMs, &n)) {
    return {};
  }
  return Narrow(std::wstring_view(buf, n));
}

std::string classOf(HWND h) {
  wchar_t buf[256];
  const int n = GetClassNameW(h, buf, static_cast<int>(std::size(buf)));
  return Narrow(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

std::string hexColour(std::uint32_t rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", rgb & 0xFFFFFF);
  return buf;
}

HWND findAgent() { return FindWindowW(kMainClass, nullptr); }

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  EnumChildWindows(
      parent,
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

RECT clientRectIn(HWND child, HWND parent) {
  RECT r{};
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// A copy of a screen rectangle, 0xRRGGBB per pixel.
struct Capture {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint32_t> pixels;

  std::optional<std::uint32_t> at(int sx, int sy) const {  // screen coordinates
    const int cx = sx - x, cy = sy - y;
    if (cx < 0 || cy < 0 || cx >= width || cy >= height) return std::nullopt;
    return pixels[static_cast<std::size_t>(cy) * width + cx];
  }
};

Capture captureScreen(int x, int y, int width, int height) {
  Capture cap{x, y, width, height, {}};
  win::WindowDc screen(nullptr);
  win::MemoryDc mem(CreateCompatibleDC(screen.get()));
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // top row first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  win::Bitmap dib(CreateDIBSection(screen.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (dib && bits != nullptr) {
    {
      win::Selected selected(mem.get(), dib.get());
      BitBlt(mem.get(), 0, 0, width, height, screen.get(), x, y, SRCCOPY | CAPTUREBLT);
    }
    GdiFlush();
    const auto* px = static_cast<const std::uint32_t*>(bits);
    cap.pixels.assign(px, px + static_cast<std::size_t>(width) * height);
    for (auto& p : cap.pixels) p &= 0xFFFFFF;  // BGRA in memory is 0x00RRGGBB as a number
  }
  return cap;
}

Capture captureVirtualScreen() {
  return captureScreen(GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                       GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
}

constexpr std::uint32_t kBackground = 0xF4F6F9;

// The ink of a text label: of the colours in its rectangle, the one farthest from the window
// background. Antialiased glyphs blend towards the background at their edges; the fully covered
// pixels of the strokes carry the text colour itself.
std::optional<std::uint32_t> dominantInk(const Capture& cap, const RECT& screenRect) {
  auto distance = [](std::uint32_t c) {
    int d = 0;
    for (int shift : {0, 8, 16}) {
      const int a = static_cast<int>((c >> shift) & 0xFF);
      const int b = static_cast<int>((kBackground >> shift) & 0xFF);
      d += (a - b) * (a - b);
    }
    return d;
  };
  std::optional<std::uint32_t> best;
  int bestDistance = 0;
  for (int y = screenRect.top; y < screenRect.bottom; ++y) {
    for (int x = screenRect.left; x < screenRect.right; ++x) {
      auto p = cap.at(x, y);
      if (p && distance(*p) > bestDistance) best = *p, bestDistance = distance(*p);
    }
  }
  return best;
}

json colourOrNull(std::optional<std::uint32_t> c) { return c ? json(hexColour(*c)) : json(); }

RECT screenRectOf(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

int cmdDump() {
  HWND main = findAgent();
  if (main == nullptr) return fail(1, "agent window not found");

  RECT wr = screenRectOf(main);
  RECT client{};
  GetClientRect(main, &client);
  wchar_t title[256];
  const int titleLen = GetWindowTextW(main, title, static_cast<int>(std::size(title)));
  const Capture cap = captureScreen(wr.left, wr.top, wr.right - wr.left, wr.bottom - wr.top);

  json out{{"ok", true},
           {"found", true},
           {"window",
            {{"title", Narrow(std::wstring_view(title, titleLen > 0 ? titleLen : 0))},
             {"x", wr.left},
             {"y", wr.top},
             {"width", wr.right - wr.left},
             {"height", wr.bottom - wr.top},
             {"clientWidth", client.right},
             {"clientHeight", client.bottom},
             {"visible", IsWindowVisible(main) != FALSE}}}};

  json controls = json::array();
  std::map<int, HWND> byId;
  std::map<std::string, HWND> labels;
  for (HWND h : children(main)) {
    const int id = GetDlgCtrlID(h);
    const RECT r = clientRectIn(h, main);
    const std::string cls = classOf(h);
    controls.push_back({{"id", id},
                        {"class", cls},
                        {"text", textOf(h)},
                        {"enabled", IsWindowEnabled(h) != FALSE},
                        {"visible", IsWindowVisible(h) != FALSE},
                        {"x", r.left},
                        {"y", r.top},
                        {"width", r.right - r.left},
                        {"height", r.bottom - r.top}});
    if (id != 0) byId[id] = h;
    if (_wcsicmp(Widen(cls).c_str(), L"Static") == 0) {
      for (const LabelPlace& p : kLabels) {
        if (r.left == p.x && r.top == p.y) labels[p.name] = h;
      }
    }
  }
  out["controls"] = controls;

  for (const LabelPlace& p : kLabels) {
    auto it = labels.find(p.name);
    out[p.name] = it != labels.end() ? json(textOf(it->second)) : json();
  }
  if (auto it = labels.find("notice"); it != labels.end()) {
    out["noticeColor"] = colourOrNull(dominantInk(cap, screenRectOf(it->second)));
  }
  if (auto it = labels.find("unattendedState"); it != labels.end()) {
    out["unattendedStateColor"] = colourOrNull(dominantInk(cap, screenRectOf(it->second)));
  }

  // Status pill: its text, and online or not by the colour of its dot.
  if (auto it = byId.find(kStatusPanel); it != byId.end()) {
    out["status"] = textOf(it->second);
    const RECT r = screenRectOf(it->second);
    json online;
    json dot;
    for (int x = r.left; x < r.right; ++x) {
      auto p = cap.at(x, r.top + 10);
      if (p && (*p == 0x10B981 || *p == 0x94A3B8)) {
        online = *p == 0x10B981;
        dot = hexColour(*p);
        break;
      }
    }
    out["online"] = online;
    out["pillDot"] = dot;
  }

  // Card: the two values the card draws, from its window text ("ID\nPASSWORD").
  if (auto it = byId.find(kCardPanel); it != byId.end()) {
    const std::string t = textOf(it->second);
    const std::size_t nl = t.find('\n');
    out["card"] = {{"id", t.substr(0, nl)},
                   {"password", nl == std::string::npos ? std::string() : t.substr(nl + 1)}};
  }

  // Badge panel: its short text ("NN COLOUR" or "NN COLOUR EXPIRADO", empty when idle) and
  // what the drawing shows: the tile's outline colour, or the idle mark.
  if (auto it = byId.find(kBadgePanel); it != byId.end()) {
    const std::string t = textOf(it->second);
    const RECT r = screenRectOf(it->second);
    json badge{{"text", t}, {"active", !t.empty()}};
    if (!t.empty()) {
      const bool expired = t.size() > 9 && t.ends_with(" EXPIRADO");
      const std::string core = expired ? t.substr(0, t.size() - 9) : t;
      const std::size_t sp = core.find(' ');
      badge["expired"] = expired;
      badge["code"] = std::atoi(core.substr(0, sp).c_str());
      badge["color"] = sp == std::string::npos ? std::string() : core.substr(sp + 1);
      json outline;
      for (int dx = 0; dx < 3; ++dx) {
        auto p = cap.at(r.left + dx, (r.top + r.bottom) / 2);
        if (p && *p != 0x0F172A && *p != kBackground) {
          outline = hexColour(*p);
          break;
        }
      }
      badge["outline"] = outline;
      badge["idleMark"] = json();
    } else {
      const int markTop = r.top + (r.bottom - r.top - 26) / 2;
      auto p = cap.at(r.left + 20, markTop + 13);
      badge["idleMark"] = !p                  ? json()
                          : *p == 0xECFDF5    ? json("ok")
                          : *p == 0xFEF2F2    ? json("failure")
                                              : json(hexColour(*p));
    }
    out["badge"] = badge;
  }
  print(out);
  return 0;
}

int parseId(const std::string& s) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  return (end != s.c_str() && *end == '\0' && v > 0 && v < 65536) ? static_cast<int>(v) : -1;
}

int cmdClick(const std::string& idText, bool viaCommand) {
  const int id = parseId(idText);
  if (id < 0) return fail(2, "bad control identifier: " + idText);
  HWND main = findAgent();
  if (main == nullptr) return fail(1, "agent window not found");
  HWND control = GetDlgItem(main, id);
  if (viaCommand) {
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    print(json{{"ok", true}, {"id", id}, {"via", "WM_COMMAND"}});
    return 0;
  }
  if (control == nullptr) return fail(3, "no control " + idText);
  if (!IsWindowVisible(control)) return fail(3, "control " + idText + " is hidden");
  if (!IsWindowEnabled(control)) return fail(3, "control " + idText + " is disabled");
  const std::string caption = textOf(control);
  // What the button tells its window on a click. BM_CLICK is not used: it goes through mouse
  // capture and is lost when the window is not the active one, which it often is not here.
  // Posted, so that a click that opens a modal dialog does not hold the helper.
  PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
  print(json{{"ok", true}, {"id", id}, {"via", "WM_COMMAND"}, {"text", caption}});
  return 0;
}

int cmdClipGet() {
  json text;
  {
    win::OpenedClipboard clipboard(nullptr);
    if (!clipboard) return fail(1, "clipboard busy");
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
      win::LockedGlobal locked(data);
      if (const auto* p = static_cast<const wchar_t*>(locked.get()); p != nullptr) {
        const std::size_t limit = GlobalSize(data) / sizeof(wchar_t);
        std::size_t n = 0;
        while (n < limit && p[n] != L'\0') ++n;
        text = Narrow(std::wstring_view(p, n));
      }
    }
  }
  print(json{{"ok", true}, {"text", text}});
  return 0;
}

int cmdClipSet(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  win::Global mem(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes));
  if (!mem) return fail(1, "out of memory");
  {
    win::LockedGlobal locked(mem.get());
    if (locked.get() == nullptr) return fail(1, "out of memory");
    std::memcpy(locked.get(), text.c_str(), bytes);
  }
  bool set = false;
  {
    win::OpenedClipboard clipboard(nullptr);
    if (!clipboard) return fail(1, "clipboard busy");
    EmptyClipboard();
    set = SetClipboardData(CF_UNICODETEXT, mem.get()) != nullptr;
  }
  if (!set) return fail(1, "SetClipboardData failed");
  mem.release();  // the clipboard owns it now
  print(json{{"ok", true}, {"text", Narrow(text)}});
  return 0;
}

void put16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

int cmdShot(const std::wstring& path) {
  const Capture cap = captureVirtualScreen();
  if (cap.pixels.empty()) return fail(1, "screen capture failed");
  const int stride = (cap.width * 3 + 3) & ~3;
  const std::uint32_t imageBytes = static_cast<std::uint32_t>(stride) * cap.height;
  std::string bmp;
  bmp.reserve(54 + imageBytes);
  bmp += "BM";
  put32(bmp, 54 + imageBytes);
  put32(bmp, 0);
  put32(bmp, 54);
  put32(bmp, 40);
  put32(bmp, static_cast<std::uint32_t>(cap.width));
  put32(bmp, static_cast<std::uint32_t>(cap.height));  // bottom row first
  put16(bmp, 1);
  put16(bmp, 24);
  put32(bmp, 0);
  put32(bmp, imageBytes);
  put32(bmp, 2835);
  put32(bmp, 2835);
  put32(bmp, 0);
  put32(bmp, 0);
  std::string row(static_cast<std::size_t>(stride), '\0');
  for (int y = cap.height - 1; y >= 0; --y) {
    for (int x = 0; x < cap.width; ++x) {
      const std::uint32_t p = cap.pixels[static_cast<std::size_t>(y) * cap.width + x];
      row[x * 3] = static_cast<char>(p & 0xFF);
      row[x * 3 + 1] = static_cast<char>((p >> 8) & 0xFF);
      row[x * 3 + 2] = static_cast<char>((p >> 16) & 0xFF);
    }
    bmp += row;
  }
  win::Handle f = win::fileHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return fail(1, "cannot create " + Narrow(path));
  DWORD written = 0;
  const bool ok =
      WriteFile(f.get(), bmp.data(), static_cast<DWORD>(bmp.size()), &written, nullptr) &&
      written == bmp.size();
  f.reset();
  if (!ok) return fail(1, "cannot write " + Narrow(path));
  print(json{{"ok", true}, {"file", Narrow(path)}, {"width", cap.width}, {"height", cap.height}});
  return 0;
}

std::vector<HWND> dialogWindows() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        if (IsWindowVisible(h) && classOf(h) == "#32770") {
          reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

json describeDialog(HWND d) {
  json texts = json::array(), buttons = json::array();
  for (HWND h : children(d)) {
    if (!IsWindowVisible(h)) continue;
    const std::string cls = classOf(h);
    if (_wcsicmp(Widen(cls).c_str(), L"Button") == 0) {
      buttons.push_back({{"id", GetDlgCtrlID(h)}, {"text", textOf(h)}});
    } else if (_wcsicmp(Widen(cls).c_str(), L"Static") == 0) {
      const std::string t = textOf(h);
      if (!t.empty()) texts.push_back(t);
    }
  }
  return {{"title", textOf(d)}, {"texts", texts}, {"buttons", buttons}};
}

int cmdDialogs() {
  json list = json::array();
  for (HWND d : dialogWindows()) list.push_back(describeDialog(d));
  print(json{{"ok", true}, {"dialogs", list}});
  return 0;
}

int cmdAnswer(const std::string& idText, const std::optional<std::string>& title) {
  const int id = parseId(idText);
  if (id < 0) return fail(2, "bad button identifier: " + idText);
  for (HWND d : dialogWindows()) {
    if (title && textOf(d) != *title) continue;
    HWND button = GetDlgItem(d, id);
    if (button == nullptr) continue;
    json described = describeDialog(d);
    PostMessageW(d, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    print(json{{"ok", true}, {"id", id}, {"dialog", described}});
    return 0;
  }
  return fail(1, "no message box with button " + idText);
}

int cmdWait(double seconds) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    HWND main = findAgent();
    if (main != nullptr && IsWindowVisible(main)) {
      print(json{{"ok", true}, {"found", true}});
      return 0;
    }
    if (GetTickCount64() >= deadline) return fail(1, "agent window did not appear");
    Sleep(100);
  }
}

// Holds a file open without delete sharing, as an editor or a scanner would, so that renaming
// over it fails; prints "held" once it is open.
int cmdHold(const std::wstring& path, double seconds) {
  win::Handle h = win::fileHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) {
    std::printf("{\"error\":%lu}\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds * 1000));
  return 0;
}

int usage() {
  std::fputs(
      "usage: kestrava-win-helper dump | click ID | command ID | clip-get | clip-set TEXT |\n"
      "       shot FILE | dialogs | answer ID [TITLE] | wait [SECONDS] | hold FILE SECONDS\n",
      stderr);
  return 2;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // UTF-8 JSON as it is, "\n" line ends
  int argc = 0;
  win::LocalMemory<wchar_t*> argvW(CommandLineToArgvW(GetCommandLineW(), &argc));
  std::vector<std::wstring> args(argvW.get() + std::min(argc, 1), argvW.get() + argc);
  argvW.reset();
  if (args.empty()) return usage();
  const std::string cmd = Narrow(args[0]);
  const std::size_t n = args.size();
  if (cmd == "dump" && n == 1) return cmdDump();
  if (cmd == "click" && n == 2) return cmdClick(Narrow(args[1]), false);
  if (cmd == "command" && n == 2) return cmdClick(Narrow(args[1]), true);
  if (cmd == "clip-get" && n == 1) return cmdClipGet();
  if (cmd == "clip-set" && n == 2) {
    if (args[1] != L"-") return cmdClipSet(args[1]);
    _setmode(_fileno(stdin), _O_BINARY);
    std::string text;
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, stdin)) > 0;) text.append(buf, got);
    return cmdClipSet(Widen(text));
  }
  if (cmd == "shot" && n == 2) return cmdShot(args[1]);
  if (cmd == "dialogs" && n == 1) return cmdDialogs();
  if (cmd == "answer" && (n == 2 || n == 3)) {
    return cmdAnswer(Narrow(args[1]), n == 3 ? std::optional(Narrow(args[2])) : std::nullopt);
  }
  if (cmd == "hold" && n == 3) return cmdHold(args[1], _wtof(args[2].c_str()));
  if (cmd == "wait" && (n == 1 || n == 2)) return cmdWait(n == 2 ? _wtof(args[1].c_str()) : 20.0);
  return usage();
}
