// The session's read loop over what a server may send: frames separated by line breaks, the
// first being the open packet; a frame that begins with "B:" is a binary frame of the bytes after
// it. Each ping gets one pong and nothing else is written; events and attachments reach the
// handler exactly as the frame rules say.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/fake_connection.h"
#include "session/fake_window.h"
#include "session/session.h"
#include "fuzz_check.h"

namespace {

using namespace kestrava;

using kestrava::fuzz::check;

class CountingHandler : public SessionHandler {
 public:
  void onSessionStart(std::shared_ptr<SessionWriter>) override { ++starts; }
  void onEvent(const IncomingEvent& e) override {
    check(e.payload.is_object(), "event payload is an object");
    names.push_back(e.name);
  }
  void onChunk(const nlohmann::json& header, std::string attachment) override {
    check(header.is_object(), "chunk header is an object");
    attachments.push_back(std::move(attachment));
  }
  void onSessionEnd() override { ++ends; }

  int starts = 0, ends = 0;
  std::vector<std::string> names;
  std::vector<std::string> attachments;
};

// The watch's clock never fires: the loop ends when the frames run out, not on a time-out.
WatchClock stoppedClock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::time_point, std::stop_token stop) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            cv.wait(lock, stop, [] { return false; });
            return false;
          }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  struct Frame {
    bool binary;
    std::string data;
  };
  std::vector<Frame> frames;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    std::string_view f = input.substr(at, end - at);
    if (f.starts_with("B:")) frames.push_back({true, std::string(f.substr(2))});
    else frames.push_back({false, std::string(f)});
    at = end + 1;
  }

  // What the read loop must do, frame by frame.
  std::size_t pings = 0;
  std::vector<std::string> names;
  std::vector<std::string> attachments;
  bool pending = false;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (f.binary) {
      if (pending) attachments.push_back(f.data);
      pending = false;
      continue;
    }
    if (f.data == "2") ++pings;
    if (f.data.starts_with("451-") && decodeChunkHeader(std::string_view(f.data).substr(4)))
      pending = true;
    if (f.data.starts_with("42"))
      if (auto ev = decodeEventArray(std::string_view(f.data).substr(2))) names.push_back(ev->name);
  }

  auto conn = std::make_shared<testing::FakeConnection>();
  for (Frame& f : frames) {
    if (f.binary) conn->pushBinary(std::move(f.data));
    else conn->pushText(std::move(f.data));
  }
  conn->pushReadError("fim");
  testing::RecordingWindow window;
  TransportRegisters registers;
  CountingHandler handler;
  runActiveSession(conn, {"123-456-789", false, stoppedClock()}, registers, window, handler);

  check(handler.starts == 1 && handler.ends == 1, "one start, one end");
  check(handler.names == names, "events as the frames say");
  check(handler.attachments == attachments, "attachments as the frames say");
  const auto written = conn->written();
  check(written.size() == 2 + pings, "the opening, then one pong per ping");
  check(written[0].data.starts_with("40{") && written[1].data.starts_with("42[\"room:join\""),
        "the opening");
  for (std::size_t i = 2; i < written.size(); ++i) check(written[i].data == "3", "a pong");
  check(registers.isOnline(), "online after the opening");
  return 0;
}
