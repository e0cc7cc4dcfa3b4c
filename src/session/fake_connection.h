// An in-memory WebSocket for tests: the test feeds incoming messages and reads what was written.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "session/websocket.h"

namespace kestrava::testing {

// One frame the session wrote; equality lets tests compare whole written() lists.
struct WrittenFrame {
  bool binary;
  std::string data;
  bool operator==(const WrittenFrame&) const = default;
};

// Read blocks until a message is pushed or Close is called; writes are recorded unless failWrites
// is set or the connection is closed. All state sits under mu_, so the test thread and the session
// thread can use it at once.
class FakeConnection : public WebSocketConnection {
 public:
  void pushText(std::string text) { push({std::nullopt, WsMessage::kText, std::move(text)}); }
  void pushBinary(std::string bytes) {
    push({std::nullopt, WsMessage::kBinary, std::move(bytes)});
  }
  // Makes the next read (after the queued messages) fail, as a dropped link does.
  void pushReadError(std::string message) {
    // An error with type -1, the same shape Read returns once the connection is closed.
    push({Error(std::move(message)), -1, {}});
  }

  WsMessage Read() override {
    std::unique_lock lock(mu_);
    // Queued messages are still delivered after Close; only an empty queue turns the close into an
    // error.
    cv_.wait(lock, [&] { return !incoming_.empty() || closed_; });
    if (!incoming_.empty()) {
      WsMessage m = std::move(incoming_.front());
      incoming_.pop_front();
      return m;
    }
    return {Error("conexão fechada"), -1, {}};
  }
  Status WriteText(std::string_view text) override { return write(false, text); }
  Status WriteBinary(std::string_view bytes) override { return write(true, bytes); }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Counted on every call, so tests can check that a connection was closed exactly once.
    ++closeCount_;
    cv_.notify_all();
  }

  void failWrites(bool fail) {
    std::lock_guard lock(mu_);
    failWrites_ = fail;
  }
  std::vector<WrittenFrame> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  int closeCount() const {
    std::lock_guard lock(mu_);
    return closeCount_;
  }

 private:
  void push(WsMessage m) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(m));
    cv_.notify_all();
  }
  Status write(bool binary, std::string_view data) {
    std::lock_guard lock(mu_);
    // After Close every write fails as well, and nothing is recorded.
    if (failWrites_ || closed_) return Error("escrita falhou");
    written_.push_back({binary, std::string(data)});
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsMessage> incoming_;
  std::vector<WrittenFrame> written_;
  bool closed_ = false;
  bool failWrites_ = false;
  int closeCount_ = 0;
};

}  // namespace kestrava::testing
