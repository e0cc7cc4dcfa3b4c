#include "input/input_thread.h"

#include <atomic>
#include <future>
#include <memory>

namespace kestrava {

namespace {

constexpr std::uint32_t kDownFlags = kMouseLeftDown | kMouseRightDown | kMouseMiddleDown;

// A button's up flag is its down flag shifted by one.
constexpr std::uint32_t upOf(std::uint32_t down) { return down << 1; }

}  // namespace

void InputThread::HeldButtons::note(std::uint32_t flags) {
  for (std::uint32_t down : {kMouseLeftDown, kMouseRightDown, kMouseMiddleDown}) {
    // Within one record a press comes before a release.
    if (flags & down) held_ |= down;
    if (flags & upOf(down)) held_ &= ~down;
  }
}

void InputThread::HeldButtons::PressButton(std::uint32_t flags, int x, int y) {
  next_.PressButton(flags, x, y);
  note(flags);
}

void InputThread::HeldButtons::SendMouse(const MouseRecord& record) {
  next_.SendMouse(record);
  note(record.flags);
}

void InputThread::HeldButtons::releaseAll() {
  for (std::uint32_t down : {kMouseLeftDown, kMouseRightDown, kMouseMiddleDown}) {
    if (held_ & down) next_.SendMouse({0, 0, 0, upOf(down)});
  }
  held_ &= ~kDownFlags;
}

InputThread::InputThread(InputInjector& injector, InputBlocker& blocker)
    : injector_(injector), blocker_(blocker), thread_([this] { loop(); }) {}

InputThread::~InputThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void InputThread::loop() {
  for (;;) {
    std::function<void()> job;
    {
      // An untimed wait: the timed one has hung under Wine when a notify raced its time-out.
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void InputThread::enqueue(std::function<void()> job, bool urgent) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (urgent) queue_.push_front(std::move(job));
    else queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void InputThread::post(std::function<void(InputInjector&)> job) {
  enqueue([this, job = std::move(job)] { job(injector_); }, /*urgent=*/false);
}

bool InputThread::runWithin(std::function<void()> job, bool urgent, std::chrono::milliseconds limit,
                            bool mayDrop) {
  enum : int { kQueued, kRunning, kDone, kDropped };
  auto phase = std::make_shared<std::atomic<int>>(kQueued);
  enqueue(
      [phase, job = std::move(job)] {
        int queued = kQueued;
        if (!phase->compare_exchange_strong(queued, kRunning)) return;
        job();
        phase->store(kDone);
      },
      urgent);
  // Polled rather than a timed condition-variable wait (see loop()); a millisecond late costs
  // nothing here.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (phase->load() != kDone && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (phase->load() == kDone) return true;
  if (!mayDrop) return false;
  int queued = kQueued;
  if (phase->compare_exchange_strong(queued, kDropped)) return false;
  // Already running: one system call, so its answer is worth the short wait.
  while (phase->load() != kDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::optional<bool> InputThread::block(bool on, std::chrono::milliseconds limit) {
  auto result = std::make_shared<std::atomic<bool>>(false);
  const bool ran = runWithin([this, on, result] { result->store(blocker_.Block(on)); },
                             /*urgent=*/true, limit, /*mayDrop=*/on);
  if (!ran) return std::nullopt;
  return result->load();
}

bool InputThread::releaseHeldButtons(std::chrono::milliseconds limit) {
  return runWithin([this] { injector_.releaseAll(); }, /*urgent=*/false, limit, /*mayDrop=*/false);
}

void InputThread::drain() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  enqueue([done] { done->set_value(); }, /*urgent=*/false);
  f.wait();
}

}  // namespace kestrava
