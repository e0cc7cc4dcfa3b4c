/*
 * Builds the condition-variable acknowledgement channel. A bounded queue under one mutex is fed by
 * push and drained by wait, and cancel sets a flag that every wait checks first. The notify
 * happens after the lock is released, and the wait's predicate covers both a notify sent before
 * the wait began and a spurious wake.
 */
#include "transfer/ack_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kestrava {

namespace {

class CvAckChannel final : public AckChannel {
 public:
  bool push(AckV2 ack) override {
    {
      std::lock_guard lock(mu_);
      // At kCapacity (64) queued acks, the ack is refused rather than blocking the read loop.
      if (queue_.size() >= kCapacity) return false;
      queue_.push_back(ack);
    }
    // Notified after the lock is released, so the woken waiter does not block on the mutex.
    cv_.notify_one();
    return true;
  }
  void cancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  Woke wait(std::chrono::milliseconds limit, AckV2& out) override {
    std::unique_lock lock(mu_);
    // The predicate is true at once if an ack is already queued or the channel was cancelled, so
    // an earlier notify is not lost.
    cv_.wait_for(lock, limit, [this] { return cancelled_ || !queue_.empty(); });
    // Cancellation wins over queued acks: once cancelled, every wait returns Cancelled, even with
    // acks left.
    if (cancelled_) return Woke::Cancelled;
    if (queue_.empty()) return Woke::Timeout;
    out = queue_.front();
    queue_.pop_front();
    return Woke::Ack;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AckV2> queue_;
  bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<AckChannel> newAckChannel() { return std::make_unique<CvAckChannel>(); }

}  // namespace kestrava
