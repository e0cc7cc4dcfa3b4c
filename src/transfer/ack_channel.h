// Acknowledgements handed from the read loop to a running download. The download's wait wakes on
// the acknowledgement itself (or the stop), never by polling: a poll interval caps the rate of a
// window of chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrava {

struct AckV2 {
  std::int64_t i = 0;
  bool ok = false;
};

class AckChannel {
 public:
  static constexpr std::size_t kCapacity = 64;
  enum class Woke { Ack, Timeout, Cancelled };

  virtual ~AckChannel() = default;
  // Never blocks: false (the ack dropped) when kCapacity are already waiting.
  virtual bool push(AckV2 ack) = 0;
  // Wakes the waiter for good; later waits return Cancelled at once.
  virtual void cancel() = 0;
  virtual Woke wait(std::chrono::milliseconds limit, AckV2& out) = 0;
};

// A Win32 semaphore and event on Windows, a condition variable elsewhere.
std::unique_ptr<AckChannel> newAckChannel();

}  // namespace kestrava
