#include "transfer/ack_channel.h"

#include <deque>
#include <mutex>

#include "base/win_handle.h"

namespace kestrava {

namespace {

// The semaphore counts queued acks, the manual-reset event is the stop; one wait on both. (A
// timed condition-variable wait of this runtime has hung under Wine when a notify raced it.)
class Win32AckChannel final : public AckChannel {
 public:
  Win32AckChannel()
      : items_(CreateSemaphoreW(nullptr, 0, static_cast<LONG>(kCapacity), nullptr)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  bool push(AckV2 ack) override {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kCapacity) return false;
    queue_.push_back(ack);
    ReleaseSemaphore(items_.get(), 1, nullptr);
    return true;
  }
  void cancel() override { SetEvent(stop_.get()); }
  Woke wait(std::chrono::milliseconds limit, AckV2& out) override {
    const HANDLE both[2] = {stop_.get(), items_.get()};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(limit.count()));
    if (r == WAIT_OBJECT_0) return Woke::Cancelled;
    if (r != WAIT_OBJECT_0 + 1) return Woke::Timeout;
    std::lock_guard lock(mu_);
    out = queue_.front();  // the semaphore's count never exceeds the queue's length
    queue_.pop_front();
    return Woke::Ack;
  }

 private:
  win::UniqueHandle<HANDLE, win::KernelCloser> items_;
  win::UniqueHandle<HANDLE, win::KernelCloser> stop_;
  std::mutex mu_;
  std::deque<AckV2> queue_;
};

}  // namespace

std::unique_ptr<AckChannel> newAckChannel() { return std::make_unique<Win32AckChannel>(); }

}  // namespace kestrava
