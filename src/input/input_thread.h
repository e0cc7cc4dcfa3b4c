// The one thread that touches the customer's input. Every injection and every block or release
// runs here, in the order queued (blocks and releases ahead of waiting injection), because
// Windows ties a block to the thread that set it. Callers never wait on it for long: injection is
// queued and forgotten, and a block or release is waited for only up to a limit, so a stuck
// desktop cannot hold up the session's read loop or the end of the process.
//
// The thread also remembers the mouse buttons remote input left down, so that a technician who
// vanishes in the middle of a drag does not leave the customer's button pressed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "input/input_blocker.h"
#include "input/input_injector.h"

namespace kestrava {

class InputThread {
 public:
  InputThread(InputInjector& injector, InputBlocker& blocker);
  // Drops what is still queued and joins the thread.
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  // Queues an injection; returns at once.
  void post(std::function<void(InputInjector&)> job);

  // Blocks or releases input ahead of the queued injection and waits up to `limit` for the
  // system's answer. Without an answer in time: nullopt, and a block that has not started yet is
  // dropped (it must not land later, unrecorded), while a release stays queued and still happens.
  std::optional<bool> block(bool on, std::chrono::milliseconds limit);

  // Queues the release of every mouse button that remote input pressed and did not let go; waits
  // up to `limit` for it (zero: does not wait). True when it ran in time.
  bool releaseHeldButtons(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

  // Waits until everything queued before the call has run.
  void drain();

 private:
  // Forwards to the real injector and writes down which buttons are down.
  class HeldButtons final : public InputInjector {
   public:
    explicit HeldButtons(InputInjector& next) : next_(next) {}
    void PlaceCursor(int x, int y) override { next_.PlaceCursor(x, y); }
    void PressButton(std::uint32_t flags, int x, int y) override;
    void SendMouse(const MouseRecord& record) override;
    void SendKeys(std::span<const KeyRecord> records) override { next_.SendKeys(records); }
    std::int16_t KeyForChar(char16_t ch) override { return next_.KeyForChar(ch); }
    std::pair<int, int> PrimaryScreenSize() override { return next_.PrimaryScreenSize(); }
    void Pause(std::chrono::milliseconds d) override { next_.Pause(d); }
    void releaseAll();

   private:
    void note(std::uint32_t flags);
    InputInjector& next_;
    std::uint32_t held_ = 0;  // down flags of the buttons held
  };

  // Queues `job`; runs it before queued injection when `urgent`.
  void enqueue(std::function<void()> job, bool urgent);
  // Queues `job` and waits up to `limit` for it; `mayDrop`: a job not yet started when the
  // limit passes is dropped. Returns whether it ran in time.
  bool runWithin(std::function<void()> job, bool urgent, std::chrono::milliseconds limit, bool mayDrop);
  void loop();

  HeldButtons injector_;
  InputBlocker& blocker_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrava
