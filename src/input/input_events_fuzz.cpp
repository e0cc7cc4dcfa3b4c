// The technician's remote input: a "remote_input" payload (any JSON) read through the session's
// field readers and injected on a watched monitor. The pointer never leaves the monitor, a key
// press goes up as often as it goes down, and typed text becomes valid code points.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input/fake_injector.h"
#include "input/input_events.h"
#include "session/event_fields.h"
#include "fuzz_check.h"

namespace {

using namespace kestrava;
using nlohmann::json;

using kestrava::fuzz::check;

// The payload's fields as the readers see them: total, and numbers always finite.
void readEveryField(const json& payload) {
  for (const char* key : {"action", "button", "key", "text", "xPercent", "yPercent", "deltaX",
                          "deltaY", "isDouble", "ctrl", "alt", "shift"}) {
    (void)fieldText(payload, key);
    (void)fieldFlag(payload, key);
    check(std::isfinite(fieldNumber(payload, key)), "field numbers are finite");
  }
  if (payload.is_object())
    for (const auto& [key, value] : payload.items()) check(std::isfinite(toFloat(value)), "toFloat finite");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Four bytes place the monitor (a desktop of a few screens either side of the origin), the
  // rest is the payload.
  if (size < 4) return 0;
  auto coord = [&](int i) { return static_cast<int>(static_cast<std::int8_t>(data[i])) * 40; };
  Rect bounds{coord(0), coord(1), coord(0) + data[2] * 16, coord(1) + data[3] * 16};
  const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);

  json payload = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;
  readEveryField(payload);

  testing::RecordingInjector in;
  handleInputEvent(payload, bounds, in);

  Rect area = bounds;
  if (area.width() < 1 || area.height() < 1) area = {0, 0, in.screen.first, in.screen.second};
  int downs = 0, ups = 0;
  for (const std::string& call : in.calls()) {
    int x = 0, y = 0;
    unsigned flags = 0;
    if (std::sscanf(call.c_str(), "cursor %d,%d", &x, &y) == 2 ||
        std::sscanf(call.c_str(), "button %x %d,%d", &flags, &x, &y) == 3) {
      check(x >= area.minX && x < area.maxX && y >= area.minY && y < area.maxY,
            "the pointer stays on the monitor");
    }
    if (call.starts_with("keys")) {
      for (std::size_t at = call.find(' '); at != std::string::npos; at = call.find(' ', at + 1)) {
        std::size_t end = call.find(' ', at + 1);
        std::string_view rec = std::string_view(call).substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (rec.ends_with('e')) rec.remove_suffix(1);  // extended key
        if (rec.ends_with('+')) ++downs;
        if (rec.ends_with('-')) ++ups;
      }
    }
  }
  check(downs == ups, "every key that goes down comes up");

  for (char32_t cp : decodeUtf8Lossy(fieldText(payload, "text")))
    check(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF), "typed text is code points");
  for (char32_t cp : decodeUtf8Lossy(text))
    check(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF), "any bytes decode to code points");
  return 0;
}
