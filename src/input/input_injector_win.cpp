#include <windows.h>

#include <thread>
#include <vector>

#include "input/input_injector.h"

namespace kestrava {

namespace {

class WinInputInjector final : public InputInjector {
 public:
  void PlaceCursor(int x, int y) override { SetCursorPos(x, y); }

  void PressButton(std::uint32_t flags, int x, int y) override {
    // Without MOUSEEVENTF_MOVE the position is ignored; the pointer was placed before.
    mouse_event(flags, static_cast<DWORD>(x), static_cast<DWORD>(y), 0, 0);
  }

  void SendMouse(const MouseRecord& r) override {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = r.dx;
    in.mi.dy = r.dy;
    in.mi.mouseData = static_cast<DWORD>(r.data);  // negative wheel data travels as its bits
    in.mi.dwFlags = r.flags;
    SendInput(1, &in, sizeof(INPUT));
  }

  void SendKeys(std::span<const KeyRecord> records) override {
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = records[i].vk;
      inputs[i].ki.wScan = records[i].scan;
      inputs[i].ki.dwFlags = records[i].flags;
    }
    if (!inputs.empty()) SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }

  std::int16_t KeyForChar(char16_t ch) override { return VkKeyScanW(static_cast<WCHAR>(ch)); }

  std::pair<int, int> PrimaryScreenSize() override {
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

  void Pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::unique_ptr<InputInjector> CreateInputInjector() { return std::make_unique<WinInputInjector>(); }

}  // namespace kestrava
