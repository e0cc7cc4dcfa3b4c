// The time seam of the security manager: production reads the system clocks, tests move time by
// hand.
#pragma once

#include <chrono>

namespace kestrava {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: failure ageing and badge expiry must not jump with the wall clock.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall time, only for texts that a person reads (the last unattended access).
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace kestrava
