// The desktop's input behind one interface: the pointer, mouse buttons and wheel, and keyboard
// records. Codes and flags are the Windows ones (virtual keys, mouse and keyboard event flags);
// another platform's injector translates them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace kestrava {

// Mouse event flags.
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;

// Keyboard event flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

// One mouse record of a SendInput call (relative position, wheel data, flags).
struct MouseRecord {
  int dx = 0;
  int dy = 0;
  std::int32_t data = 0;
  std::uint32_t flags = 0;
  bool operator==(const MouseRecord&) const = default;
};

// One keyboard record: a virtual key, or (with kKeyUnicode) a UTF-16 unit in `scan`.
struct KeyRecord {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const KeyRecord&) const = default;
};

// Results are not reported: a refused injection is lost, as on the console.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Puts the pointer at a desktop position.
  virtual void PlaceCursor(int x, int y) = 0;
  // A button press or release at a position, as the legacy mouse_event call makes it.
  virtual void PressButton(std::uint32_t flags, int x, int y) = 0;
  // One mouse record in one injection.
  virtual void SendMouse(const MouseRecord& record) = 0;
  // All records in one injection, so nothing else can come between them.
  virtual void SendKeys(std::span<const KeyRecord> records) = 0;
  // The virtual key (low byte) and shift state (high byte) that type a character on the current
  // layout; -1 when no key does.
  virtual std::int16_t KeyForChar(char16_t ch) = 0;
  // The primary screen's size as the system metrics report it (0 when unreadable).
  virtual std::pair<int, int> PrimaryScreenSize() = 0;
  // The waits inside a click.
  virtual void Pause(std::chrono::milliseconds d) = 0;
};

// SendInput, mouse_event, SetCursorPos, VkKeyScanW and GetSystemMetrics on Windows.
std::unique_ptr<InputInjector> CreateInputInjector();

}  // namespace kestrava
