// An injector that writes down what it was asked to do, one line per call, for tests.
//   cursor X,Y            PlaceCursor
//   button 0xF X,Y        PressButton (mouse_event)
//   mouse 0xF D           SendMouse: flags and wheel data
//   keys R R ...          SendKeys: one call; each record "vkHH" or "U+HHHH", then "+" for
//                         key down or "-" for key up, then "e" when extended
//   pause N               Pause, in milliseconds
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "input/input_injector.h"

namespace kestrava::testing {

class RecordingInjector final : public InputInjector {
 public:
  void PlaceCursor(int x, int y) override { add(fmt::format("cursor {},{}", x, y)); }
  void PressButton(std::uint32_t flags, int x, int y) override {
    add(fmt::format("button {:#x} {},{}", flags, x, y));
  }
  void SendMouse(const MouseRecord& r) override {
    add(r.dx == 0 && r.dy == 0 ? fmt::format("mouse {:#x} {}", r.flags, r.data)
                               : fmt::format("mouse {:#x} {} at {},{}", r.flags, r.data, r.dx, r.dy));
  }
  void SendKeys(std::span<const KeyRecord> records) override {
    std::string line = "keys";
    for (const KeyRecord& k : records) {
      line += (k.flags & kKeyUnicode) ? fmt::format(" U+{:04X}", k.scan) : fmt::format(" vk{:02X}", k.vk);
      line += (k.flags & kKeyUp) ? "-" : "+";
      if (k.flags & kKeyExtended) line += "e";
    }
    add(line);
  }
  std::int16_t KeyForChar(char16_t ch) override {
    std::lock_guard lock(mu_);
    auto it = layout.find(ch);
    return it == layout.end() ? std::int16_t{-1} : it->second;
  }
  std::pair<int, int> PrimaryScreenSize() override { return screen; }
  void Pause(std::chrono::milliseconds d) override { add(fmt::format("pause {}", d.count())); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // VkKeyScanW answers of a US layout for the characters tests use.
  std::map<char16_t, std::int16_t> layout{{u'!', 0x0131}, {u'/', 0x00BF}, {u';', 0x00BA},
                                          {u'a', 0x0041}, {u'=', 0x00BB}, {u'-', 0x00BD}};
  std::pair<int, int> screen{1280, 800};

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace kestrava::testing
