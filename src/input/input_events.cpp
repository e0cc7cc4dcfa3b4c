#include "input/input_events.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/utf.h"
#include "session/event_fields.h"

namespace kestrava {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kVkCtrl = 0x11, kVkAlt = 0x12, kVkShift = 0x10, kVkSpace = 0x20;

struct NamedKey {
  std::string_view name;
  std::uint16_t vk;
};
constexpr std::array<NamedKey, 27> kKeyNames{{
    {"ENTER", 0x0D}, {"TAB", 0x09},  {"ESC", 0x1B},   {"BACKSPACE", 0x08}, {"DELETE", 0x2E},
    {"INSERT", 0x2D}, {"HOME", 0x24}, {"END", 0x23},   {"PGUP", 0x21},      {"PGDN", 0x22},
    {"UP", 0x26},    {"DOWN", 0x28}, {"LEFT", 0x25},  {"RIGHT", 0x27},     {"SPACE", 0x20},
    {"F1", 0x70},    {"F2", 0x71},   {"F3", 0x72},    {"F4", 0x73},        {"F5", 0x74},
    {"F6", 0x75},    {"F7", 0x76},   {"F8", 0x77},    {"F9", 0x78},        {"F10", 0x79},
    {"F11", 0x7A},   {"F12", 0x7B},
}};

// Whole part of a delta, kept inside 32 bits.
std::int32_t truncateToInt32(double v) {
  v = std::trunc(v);
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

std::uint32_t downFlag(MouseButton b) {
  switch (b) {
    case MouseButton::kRight: return kMouseRightDown;
    case MouseButton::kMiddle: return kMouseMiddleDown;
    default: return kMouseLeftDown;
  }
}
std::uint32_t upFlag(MouseButton b) {
  switch (b) {
    case MouseButton::kRight: return kMouseRightUp;
    case MouseButton::kMiddle: return kMouseMiddleUp;
    default: return kMouseLeftUp;
  }
}

// One wheel record of round(units / 100 * 120), halves away from zero; nothing for 0.
void sendWheel(InputInjector& in, double units, std::uint32_t flag) {
  const double amount = std::round(units / 100.0 * 120.0);
  if (amount == 0) return;
  in.SendMouse({0, 0, truncateToInt32(amount), flag});
}

// A percentage of a span, from its first to its last pixel.
int place(double percent, int min, int max) {
  double v = min + std::round(percent / 100.0 * (static_cast<double>(max) - min));
  v = std::max(v, static_cast<double>(min));
  v = std::min(v, static_cast<double>(max) - 1);
  return static_cast<int>(v);
}

}  // namespace

std::pair<int, int> getScreenSize(InputInjector& in) {
  auto [w, h] = in.PrimaryScreenSize();
  return {w == 0 ? 1920 : w, h == 0 ? 1080 : h};
}

std::pair<int, int> moveMouse(InputInjector& in, const Rect& bounds, double xPercent, double yPercent) {
  Rect r = bounds;
  if (r.width() < 1 || r.height() < 1) {
    auto [w, h] = getScreenSize(in);
    r = {0, 0, w, h};
  }
  const int x = place(xPercent, r.minX, r.maxX);
  const int y = place(yPercent, r.minY, r.maxY);
  in.PlaceCursor(x, y);
  return {x, y};
}

MouseButton buttonFromName(std::string_view name) {
  if (name == "right") return MouseButton::kRight;
  if (name == "middle") return MouseButton::kMiddle;
  return MouseButton::kLeft;
}

void sendMouseClick(InputInjector& in, MouseButton button, bool isDouble, const Rect& bounds,
                    double xPercent, double yPercent) {
  auto [x, y] = moveMouse(in, bounds, xPercent, yPercent);
  const int clicks = isDouble ? 2 : 1;
  for (int i = 0; i < clicks; ++i) {
    if (i > 0) in.Pause(60ms);
    in.PressButton(downFlag(button), x, y);
    in.Pause(30ms);
    in.PressButton(upFlag(button), x, y);
  }
}

void sendMouseButton(InputInjector& in, MouseButton button, bool down) {
  in.SendMouse({0, 0, 0, down ? downFlag(button) : upFlag(button)});
}

void sendMouseScroll(InputInjector& in, std::int32_t deltaY, std::int32_t deltaX) {
  if (deltaY != 0) sendWheel(in, -static_cast<double>(deltaY), kMouseWheel);
  if (deltaX != 0) sendWheel(in, static_cast<double>(deltaX), kMouseHWheel);
}

void sendKeyPress(InputInjector& in, char32_t ch) {
  std::vector<KeyRecord> records;
  auto unit = [&](char16_t u) {
    records.push_back({0, u, kKeyUnicode});
    records.push_back({0, u, kKeyUnicode | kKeyUp});
  };
  if (ch > 0xFFFF) {
    const char32_t v = ch - 0x10000;
    unit(static_cast<char16_t>(0xD800 + (v >> 10)));
    unit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  } else {
    unit(static_cast<char16_t>(ch));
  }
  in.SendKeys(records);
}

void sendKeyVK(InputInjector& in, std::uint16_t vk, bool extended) {
  const std::uint32_t ext = extended ? kKeyExtended : 0;
  const KeyRecord records[] = {{vk, 0, ext}, {vk, 0, ext | kKeyUp}};
  in.SendKeys(records);
}

void sendChord(InputInjector& in, std::uint16_t vk, bool ctrl, bool alt, bool shift, bool extended) {
  std::vector<std::uint16_t> mods;
  if (ctrl) mods.push_back(kVkCtrl);
  if (alt) mods.push_back(kVkAlt);
  if (shift) mods.push_back(kVkShift);
  const std::uint32_t ext = extended ? kKeyExtended : 0;
  std::vector<KeyRecord> records;
  for (std::uint16_t m : mods) records.push_back({m, 0, 0});
  records.push_back({vk, 0, ext});
  records.push_back({vk, 0, ext | kKeyUp});
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) records.push_back({*it, 0, kKeyUp});
  in.SendKeys(records);
}

std::optional<std::uint16_t> vkForChar(InputInjector& in, char16_t ch) {
  const std::int16_t r = in.KeyForChar(ch);
  if (r == -1) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(r) & 0xFF);
}

std::optional<std::uint16_t> vkForName(InputInjector& in, std::string_view name) {
  const std::string key = ToUpperAscii(TrimSpace(name));
  if (key.empty()) {
    if (name == " ") return kVkSpace;
    return std::nullopt;
  }
  for (const NamedKey& k : kKeyNames)
    if (k.name == key) return k.vk;
  if (key.size() != 1) return std::nullopt;  // also any single non-ASCII character
  const unsigned char c = static_cast<unsigned char>(key[0]);
  if (c >= 0x80) return std::nullopt;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return c;
  return vkForChar(in, static_cast<char16_t>(c));
}

bool isExtendedKey(std::uint16_t vk) {
  switch (vk) {
    case 0x2E: case 0x2D: case 0x24: case 0x23: case 0x21:
    case 0x22: case 0x26: case 0x28: case 0x25: case 0x27:
      return true;
    default:
      return false;
  }
}

std::u32string decodeUtf8Lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Second-byte ranges that exclude overlong forms, surrogates and values above U+10FFFF.
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) len = 3, lo = 0xA0;
    else if (b0 == 0xED) len = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) len = 4, lo = 0x90;
    else if (b0 == 0xF4) len = 4, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    bool ok = len > 0 && i + 1 < s.size();
    if (ok) {
      const unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
      ok = b1 >= lo && b1 <= hi;
      for (int k = 2; ok && k < len; ++k) ok = cont(i + k);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

void handleInputEvent(const json& event, const Rect& bounds, InputInjector& in) {
  static const json kNoFields = json::object();
  const json& e = event.is_object() ? event : kNoFields;
  const std::string action = fieldText(e, "action");
  if (action.empty()) return;
  const MouseButton button = buttonFromName(fieldText(e, "button"));
  const double xp = fieldNumber(e, "xPercent");
  const double yp = fieldNumber(e, "yPercent");
  const bool hasX = e.contains("xPercent");

  if (action == "MOVE") {
    if (hasX) moveMouse(in, bounds, xp, yp);
  } else if (action == "DOWN") {
    if (hasX) moveMouse(in, bounds, xp, yp);
    sendMouseButton(in, button, true);
  } else if (action == "UP") {
    sendMouseButton(in, button, false);
  } else if (action == "CLICK") {
    sendMouseClick(in, button, fieldFlag(e, "isDouble"), bounds, xp, yp);
  } else if (action == "DOUBLE_CLICK") {
    sendMouseClick(in, button, true, bounds, xp, yp);
  } else if (action == "SCROLL") {
    if (hasX) moveMouse(in, bounds, xp, yp);
    sendMouseScroll(in, truncateToInt32(fieldNumber(e, "deltaY")), truncateToInt32(fieldNumber(e, "deltaX")));
  } else if (action == "KEY") {
    auto vk = vkForName(in, fieldText(e, "key"));
    if (!vk) return;
    const bool ctrl = fieldFlag(e, "ctrl"), alt = fieldFlag(e, "alt"), shift = fieldFlag(e, "shift");
    if (ctrl || alt || shift) sendChord(in, *vk, ctrl, alt, shift, isExtendedKey(*vk));
    else sendKeyVK(in, *vk, isExtendedKey(*vk));
  } else if (action == "TYPE") {
    for (char32_t ch : decodeUtf8Lossy(fieldText(e, "text"))) sendKeyPress(in, ch);
  }
}

}  // namespace kestrava
