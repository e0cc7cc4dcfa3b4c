// Fakes of the security manager's collaborators, shared by its tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "security/clock.h"
#include "security/config_store.h"
#include "security/crypto.h"
#include "security/security_manager.h"

namespace kestrava::testing {

// Hands out exactly the bytes it was given, in order. Running dry is a test error (reported,
// then zeros), never a process abort.
class ScriptedRandom final : public RandomSource {
 public:
  void PushRaw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // Scripts the bytes that make RandomBelow(n) return v at the first try.
  void PushDraw(std::uint32_t n, std::uint32_t v) {
    int bits = std::bit_width(n - 1);
    int count = (bits + 7) / 8;
    for (int i = count - 1; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Status Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      if (bytes_.empty()) {
        ADD_FAILURE() << "scripted random source ran dry";
        b = 0;
        continue;
      }
      b = bytes_.front();
      bytes_.pop_front();
    }
    return Status::Ok();
  }
  std::size_t Remaining() const { return bytes_.size(); }

 private:
  std::deque<std::uint8_t> bytes_;
};

class FailingRandom final : public RandomSource {
 public:
  Status Fill(std::span<std::uint8_t>) override { return Error("fonte indisponível"); }
};

// Time moves only when the test says so. Safe to read from several threads.
class FakeClock final : public Clock {
 public:
  FakeClock()
      : wall_(std::chrono::system_clock::from_time_t(1700000000).time_since_epoch().count()) {}
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }
  void Advance(std::chrono::steady_clock::duration d) {
    steady_ += d.count();
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  }
  void SetWall(std::chrono::system_clock::time_point t) { wall_ = t.time_since_epoch().count(); }

 private:
  // Starts well away from zero so that "no failure yet" (a default time point) is long ago.
  std::atomic<std::chrono::steady_clock::rep> steady_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1000))
          .count()};
  std::atomic<std::chrono::system_clock::rep> wall_;
};

// Records every save; fails them with the given error while one is set.
class FakeConfigStore final : public ConfigStore {
 public:
  Status Save(const agentConfig& config) override {
    std::lock_guard lock(mu_);
    if (failWith_) return Error(*failWith_);
    saves_.push_back(config);
    return Status::Ok();
  }
  void FailWith(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(message);
  }
  std::vector<agentConfig> Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failWith_;
  std::vector<agentConfig> saves_;
};

// A security manager with the given credentials and fake collaborators, as the session tests
// use it.
inline std::unique_ptr<SecurityManager> newTestSecurity(const std::string& id, const std::string& key) {
  SecurityManagerOptions o;
  o.id = id;
  o.key = key;
  return NewSecurityManager(o, {std::make_shared<FakeConfigStore>(), std::make_shared<FakeClock>(), nullptr});
}

// Authorises the technician the short way: the right badge, picked at once.
inline void authorizeForTest(SecurityManager& sm) {
  BadgeChallenge b = sm.Generate2FABadge();
  ASSERT_TRUE(sm.Verify2FABadge(b.Code, b.Color));
}

}  // namespace kestrava::testing
