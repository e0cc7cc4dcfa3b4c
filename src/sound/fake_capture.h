// Test doubles of the capture edge: a scripted stream and a source that hands it out.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sound/capture_source.h"

namespace kestrava::testing {

struct FakePacket {
  std::string data;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  bool nullData = false;
};

// What the stream saw and what it still has to give; shared between the test and the stream so
// that it survives the stream (which the capture task destroys).
struct FakeStreamScript {
  MixFormat format;
  std::mutex mu;
  std::deque<FakePacket> packets;
  // Call number (1-based) of nextPacketSize / getBuffer that fails, and with what.
  std::map<int, ResultCode> sizeFailures;
  std::map<int, ResultCode> bufferFailures;
  int sizeCalls = 0;
  int bufferCalls = 0;
  std::vector<std::uint32_t> released;
  bool outstanding = false;  // a buffer was got and not yet released
  bool releaseWithoutGet = false;
  std::vector<std::thread::id> threads;  // every thread that called into the stream
  bool destroyed = false;
  std::thread::id destroyedOn;

  void add(FakePacket p) {
    std::lock_guard lock(mu);
    packets.push_back(std::move(p));
  }
  bool usedOnOneThread() {
    std::lock_guard lock(mu);
    for (auto& t : threads)
      if (t != threads.front()) return false;
    return true;
  }
};

class FakeCaptureStream final : public CaptureStream {
 public:
  explicit FakeCaptureStream(std::shared_ptr<FakeStreamScript> s,
                             std::shared_ptr<std::atomic<int>> live = nullptr)
      : s_(std::move(s)), live_(std::move(live)) {}
  ~FakeCaptureStream() override {
    if (live_) --*live_;
    std::lock_guard lock(s_->mu);
    s_->destroyed = true;
    s_->destroyedOn = std::this_thread::get_id();
  }
  MixFormat format() const override { return s_->format; }
  ResultCode nextPacketSize(std::uint32_t& frames) override {
    std::lock_guard lock(s_->mu);
    note();
    ++s_->sizeCalls;
    if (auto f = s_->sizeFailures.find(s_->sizeCalls); f != s_->sizeFailures.end()) return f->second;
    frames = s_->packets.empty() ? 0 : std::max<std::uint32_t>(1, s_->packets.front().frames);
    return 0;
  }
  ResultCode getBuffer(CapturePacket& packet) override {
    std::lock_guard lock(s_->mu);
    note();
    ++s_->bufferCalls;
    if (auto f = s_->bufferFailures.find(s_->bufferCalls); f != s_->bufferFailures.end())
      return f->second;
    current_ = std::move(s_->packets.front());
    s_->packets.pop_front();
    packet.data = current_.nullData ? nullptr
                                    : reinterpret_cast<const unsigned char*>(current_.data.data());
    packet.frames = current_.frames;
    packet.flags = current_.flags;
    s_->outstanding = true;
    return 0;
  }
  ResultCode releaseBuffer(std::uint32_t frames) override {
    std::lock_guard lock(s_->mu);
    note();
    if (!s_->outstanding) s_->releaseWithoutGet = true;
    s_->outstanding = false;
    s_->released.push_back(frames);
    // What the loop was given is gone now, as the device's buffer would be.
    std::fill(current_.data.begin(), current_.data.end(), '\x55');
    return 0;
  }

 private:
  void note() { s_->threads.push_back(std::this_thread::get_id()); }
  std::shared_ptr<FakeStreamScript> s_;
  std::shared_ptr<std::atomic<int>> live_;
  FakePacket current_;
};

class FakeCaptureSource final : public CaptureSource {
 public:
  // Every open gets a new script made from this template's format (the test reads scripts()).
  explicit FakeCaptureSource(MixFormat format) : format_(format) {}

  OpenedCapture open() override {
    std::lock_guard lock(mu_);
    ++opens_;
    if (!failStart_.empty()) return {nullptr, failStart_, failEnd_};
    auto script = std::make_shared<FakeStreamScript>();
    script->format = format_;
    script->sizeFailures = sizeFailures_;
    for (auto& p : initial_) script->packets.push_back(p);
    scripts_.push_back(script);
    maxLive_ = std::max(maxLive_, ++*live_);
    return {std::make_unique<FakeCaptureStream>(script, live_), "", ""};
  }

  void failOpen(std::string startError, std::string endError) {
    std::lock_guard lock(mu_);
    failStart_ = std::move(startError);
    failEnd_ = std::move(endError);
  }
  void succeedOpen() { failOpen("", ""); }
  void queueOnOpen(FakePacket p) {
    std::lock_guard lock(mu_);
    initial_.push_back(std::move(p));
  }
  void failSizeCall(int call, ResultCode code) {
    std::lock_guard lock(mu_);
    sizeFailures_[call] = code;
  }
  // Streams opened and not yet destroyed, now and at most.
  int liveStreams() const { return live_->load(); }
  int maxLiveStreams() const {
    std::lock_guard lock(mu_);
    return maxLive_;
  }
  int opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::shared_ptr<FakeStreamScript> lastScript() const {
    std::lock_guard lock(mu_);
    return scripts_.empty() ? nullptr : scripts_.back();
  }

 private:
  mutable std::mutex mu_;
  MixFormat format_;
  std::string failStart_, failEnd_;
  std::vector<FakePacket> initial_;
  std::map<int, ResultCode> sizeFailures_;
  int opens_ = 0;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  int maxLive_ = 0;
  std::vector<std::shared_ptr<FakeStreamScript>> scripts_;
};

}  // namespace kestrava::testing
