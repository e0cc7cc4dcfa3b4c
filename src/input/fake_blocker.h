// Test doubles for the input thread's rule: a blocker and an injector that write down what they
// were asked and on which thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/fake_injector.h"
#include "input/input_blocker.h"

namespace kestrava::testing {

// Every call of the injector and the blocker lands in one list, in order, with its thread.
class ThreadLog {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
};

class RecordingBlocker final : public InputBlocker {
 public:
  explicit RecordingBlocker(ThreadLog& log) : log_(log) {}
  bool Block(bool on) override {
    log_.add(on ? "block" : "unblock");
    return on ? acceptBlock.load() : acceptUnblock.load();
  }
  std::atomic<bool> acceptBlock{true};
  std::atomic<bool> acceptUnblock{true};

 private:
  ThreadLog& log_;
};

// The recording injector's lines, also written to the shared log with their thread. Its pauses
// can be held shut, to keep the input thread busy.
class ThreadRecordingInjector final : public InputInjector {
 public:
  explicit ThreadRecordingInjector(ThreadLog& log) : log_(log) {}
  void PlaceCursor(int x, int y) override { pass([&] { inner.PlaceCursor(x, y); }); }
  void PressButton(std::uint32_t f, int x, int y) override { pass([&] { inner.PressButton(f, x, y); }); }
  void SendMouse(const MouseRecord& r) override { pass([&] { inner.SendMouse(r); }); }
  void SendKeys(std::span<const KeyRecord> r) override { pass([&] { inner.SendKeys(r); }); }
  std::int16_t KeyForChar(char16_t ch) override { return inner.KeyForChar(ch); }
  std::pair<int, int> PrimaryScreenSize() override { return inner.PrimaryScreenSize(); }
  void Pause(std::chrono::milliseconds d) override {
    pass([&] { inner.Pause(d); });
    while (holdPauses.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::atomic<bool> holdPauses{false};
  RecordingInjector inner;

 private:
  template <class F>
  void pass(F f) {
    const std::size_t before = inner.calls().size();
    f();
    auto calls = inner.calls();
    for (std::size_t i = before; i < calls.size(); ++i) log_.add(calls[i]);
  }
  ThreadLog& log_;
};

}  // namespace kestrava::testing
