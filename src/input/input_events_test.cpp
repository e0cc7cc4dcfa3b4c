#include "input/input_events.h"

#include <gtest/gtest.h>

#include "input/fake_injector.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::RecordingInjector;
using Calls = std::vector<std::string>;

constexpr Rect kFullHD{0, 0, 1920, 1080};
constexpr Rect kSecond{1920, 0, 3840, 1080};

struct EventCase {
  const char* what;
  const char* event;  // JSON
  Rect bounds;
  Calls calls;
};

class HandleInputEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(HandleInputEventTest, InjectsExactly) {
  const EventCase& c = GetParam();
  RecordingInjector in;
  handleInputEvent(json::parse(c.event), c.bounds, in);
  EXPECT_EQ(in.calls(), c.calls) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Pointer, HandleInputEventTest,
    ::testing::Values(
        EventCase{"centre", R"({"action":"MOVE","xPercent":50,"yPercent":50})", kFullHD, {"cursor 960,540"}},
        EventCase{"100 % is the last column", R"({"action":"MOVE","xPercent":100,"yPercent":100})", kFullHD,
                  {"cursor 1919,1079"}},
        EventCase{"below 0 stays on the monitor", R"({"action":"MOVE","xPercent":-5,"yPercent":250})", kFullHD,
                  {"cursor 0,1079"}},
        EventCase{"0.026 % rounds down", R"({"action":"MOVE","xPercent":0.026,"yPercent":0})", kFullHD,
                  {"cursor 0,0"}},
        EventCase{"0.027 % rounds up", R"({"action":"MOVE","xPercent":0.027,"yPercent":0})", kFullHD,
                  {"cursor 1,0"}},
        EventCase{"a half rounds away from zero", R"({"action":"MOVE","xPercent":0.5,"yPercent":0})",
                  Rect{0, 0, 100, 100}, {"cursor 1,0"}},
        EventCase{"second monitor", R"({"action":"MOVE","xPercent":50,"yPercent":50})", kSecond,
                  {"cursor 2880,540"}},
        EventCase{"monitor left of the primary", R"({"action":"MOVE","xPercent":100,"yPercent":0})",
                  Rect{-1280, -200, 0, 824}, {"cursor -1,-200"}},
        EventCase{"numeric strings", R"({"action":"MOVE","xPercent":"25","yPercent":"+75.0"})", kFullHD,
                  {"cursor 480,810"}},
        EventCase{"junk numbers read as 0", R"({"action":"MOVE","xPercent":"abc","yPercent":true})", kFullHD,
                  {"cursor 0,0"}},
        EventCase{"MOVE without xPercent", R"({"action":"MOVE","yPercent":50})", kFullHD, {}},
        EventCase{"MOVE with xPercent only goes to the top edge", R"({"action":"MOVE","xPercent":50})", kFullHD,
                  {"cursor 960,0"}},
        EventCase{"a null xPercent is still present", R"({"action":"MOVE","xPercent":null})", kFullHD,
                  {"cursor 0,0"}},
        EventCase{"empty bounds: primary screen", R"({"action":"MOVE","xPercent":50,"yPercent":50})",
                  Rect{100, 100, 100, 500}, {"cursor 640,400"}},
        EventCase{"huge percentages clamp", R"({"action":"MOVE","xPercent":1e300,"yPercent":-1e300})", kFullHD,
                  {"cursor 1919,0"}}));

INSTANTIATE_TEST_SUITE_P(
    Buttons, HandleInputEventTest,
    ::testing::Values(
        EventCase{"click without coordinates: top-left pixel", R"({"action":"CLICK"})", kSecond,
                  {"cursor 1920,0", "button 0x2 1920,0", "pause 30", "button 0x4 1920,0"}},
        EventCase{"right click", R"({"action":"CLICK","button":"right","xPercent":10,"yPercent":10})", kFullHD,
                  {"cursor 192,108", "button 0x8 192,108", "pause 30", "button 0x10 192,108"}},
        EventCase{"isDouble", R"({"action":"CLICK","button":"middle","isDouble":true})", kFullHD,
                  {"cursor 0,0", "button 0x20 0,0", "pause 30", "button 0x40 0,0", "pause 60",
                   "button 0x20 0,0", "pause 30", "button 0x40 0,0"}},
        EventCase{"isDouble must be a flag", R"({"action":"CLICK","isDouble":"true"})", kFullHD,
                  {"cursor 0,0", "button 0x2 0,0", "pause 30", "button 0x4 0,0"}},
        EventCase{"DOUBLE_CLICK, unknown button is left", R"({"action":"DOUBLE_CLICK","button":"Right"})",
                  kFullHD,
                  {"cursor 0,0", "button 0x2 0,0", "pause 30", "button 0x4 0,0", "pause 60", "button 0x2 0,0",
                   "pause 30", "button 0x4 0,0"}},
        EventCase{"DOWN moves then presses", R"({"action":"DOWN","button":"right","xPercent":50,"yPercent":50})",
                  kFullHD, {"cursor 960,540", "mouse 0x8 0"}},
        EventCase{"DOWN without position", R"({"action":"DOWN"})", kFullHD, {"mouse 0x2 0"}},
        EventCase{"UP never moves", R"({"action":"UP","button":"middle","xPercent":50})", kFullHD,
                  {"mouse 0x40 0"}}));

INSTANTIATE_TEST_SUITE_P(
    Scroll, HandleInputEventTest,
    ::testing::Values(
        EventCase{"100 units down is one notch", R"({"action":"SCROLL","deltaY":100})", kFullHD,
                  {"mouse 0x800 -120"}},
        EventCase{"53.7 is cut to 53", R"({"action":"SCROLL","deltaY":53.7})", kFullHD, {"mouse 0x800 -64"}},
        EventCase{"0.4 is cut to 0: nothing", R"({"action":"SCROLL","deltaY":0.4})", kFullHD, {}},
        EventCase{"up", R"({"action":"SCROLL","deltaY":-250})", kFullHD, {"mouse 0x800 300"}},
        EventCase{"1 unit rounds to 1", R"({"action":"SCROLL","deltaY":-1})", kFullHD, {"mouse 0x800 1"}},
        EventCase{"horizontal keeps its sign", R"({"action":"SCROLL","deltaX":-100})", kFullHD,
                  {"mouse 0x1000 -120"}},
        EventCase{"both, vertical first, after the move",
                  R"({"action":"SCROLL","xPercent":50,"yPercent":50,"deltaY":"-5","deltaX":5})", kFullHD,
                  {"cursor 960,540", "mouse 0x800 6", "mouse 0x1000 6"}},
        EventCase{"half a step rounds away from zero", R"({"action":"SCROLL","deltaY":-5,"deltaX":-5})", kFullHD,
                  {"mouse 0x800 6", "mouse 0x1000 -6"}}));

INSTANTIATE_TEST_SUITE_P(
    Keys, HandleInputEventTest,
    ::testing::Values(
        EventCase{"enter in lower case with blanks", R"({"action":"KEY","key":"  enter "})", kFullHD,
                  {"keys vk0D+ vk0D-"}},
        EventCase{"letter", R"({"action":"KEY","key":"a"})", kFullHD, {"keys vk41+ vk41-"}},
        EventCase{"digit", R"({"action":"KEY","key":"7"})", kFullHD, {"keys vk37+ vk37-"}},
        EventCase{"function key", R"({"action":"KEY","key":"f12"})", kFullHD, {"keys vk7B+ vk7B-"}},
        EventCase{"extended arrow", R"({"action":"KEY","key":"Left"})", kFullHD, {"keys vk25+e vk25-e"}},
        EventCase{"Ctrl+PgUp", R"({"action":"KEY","key":"pgup","ctrl":true})", kFullHD,
                  {"keys vk11+ vk21+e vk21-e vk11-"}},
        EventCase{"all three modifiers", R"({"action":"KEY","key":"DELETE","ctrl":true,"alt":true,"shift":true})",
                  kFullHD, {"keys vk11+ vk12+ vk10+ vk2E+e vk2E-e vk10- vk12- vk11-"}},
        EventCase{"Alt+Shift keep their order", R"({"action":"KEY","key":"TAB","shift":true,"alt":true})",
                  kFullHD, {"keys vk12+ vk10+ vk09+ vk09- vk10- vk12-"}},
        EventCase{"modifier given as text is off", R"({"action":"KEY","key":"F4","alt":"true"})", kFullHD,
                  {"keys vk73+ vk73-"}},
        EventCase{"punctuation through the layout, shift dropped", R"({"action":"KEY","key":"!"})", kFullHD,
                  {"keys vk31+ vk31-"}},
        EventCase{"punctuation with shift", R"({"action":"KEY","key":"/","shift":true})", kFullHD,
                  {"keys vk10+ vkBF+ vkBF- vk10-"}},
        EventCase{"one blank is space", R"({"action":"KEY","key":" "})", kFullHD, {"keys vk20+ vk20-"}},
        EventCase{"two blanks are nothing", R"({"action":"KEY","key":"  "})", kFullHD, {}},
        EventCase{"space by name", R"({"action":"KEY","key":"space"})", kFullHD, {"keys vk20+ vk20-"}},
        EventCase{"unknown name", R"({"action":"KEY","key":"ENTR"})", kFullHD, {}},
        EventCase{"a character no key types", R"({"action":"KEY","key":"~"})", kFullHD, {}},
        EventCase{"a single non-ASCII character", R"({"action":"KEY","key":"é"})", kFullHD, {}},
        EventCase{"key missing", R"({"action":"KEY","ctrl":true})", kFullHD, {}}));

INSTANTIATE_TEST_SUITE_P(
    Text, HandleInputEventTest,
    ::testing::Values(
        EventCase{"four letters, two accented: one pair each", R"({"action":"TYPE","text":"ação"})", kFullHD,
                  {"keys U+0061+ U+0061-", "keys U+00E7+ U+00E7-", "keys U+00E3+ U+00E3-", "keys U+006F+ U+006F-"}},
        EventCase{"emoji: surrogate pair, high first", R"({"action":"TYPE","text":"😀"})", kFullHD,
                  {"keys U+D83D+ U+D83D- U+DE00+ U+DE00-"}},
        EventCase{"control characters stay characters", R"({"action":"TYPE","text":"a\n\tb"})", kFullHD,
                  {"keys U+0061+ U+0061-", "keys U+000A+ U+000A-", "keys U+0009+ U+0009-", "keys U+0062+ U+0062-"}},
        EventCase{"empty text", R"({"action":"TYPE","text":""})", kFullHD, {}},
        EventCase{"text must be text", R"({"action":"TYPE","text":42})", kFullHD, {}}));

INSTANTIATE_TEST_SUITE_P(
    Ignored, HandleInputEventTest,
    ::testing::Values(EventCase{"lower-case action", R"({"action":"click","xPercent":5})", kFullHD, {}},
                      EventCase{"unknown action", R"({"action":"WIGGLE","xPercent":5})", kFullHD, {}},
                      EventCase{"no action", R"({"xPercent":5})", kFullHD, {}},
                      EventCase{"action not text", R"({"action":7})", kFullHD, {}},
                      EventCase{"not an object", R"([{"action":"CLICK"}])", kFullHD, {}},
                      EventCase{"null", R"(null)", kFullHD, {}}));

TEST(SendKeyPress, InvalidUtf8BytesAreReplacementCharacters) {
  // "a", a stray continuation byte, a truncated two-byte sequence, an encoded surrogate (three
  // invalid bytes) and an overlong slash (two).
  const std::string text = "a\x80\xC3" "b\xED\xA0\x80\xC0\xAF";
  EXPECT_EQ(decodeUtf8Lossy(text),
            (std::u32string{U'a', 0xFFFD, 0xFFFD, U'b', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(decodeUtf8Lossy("\xF4\x8F\xBF\xBF\xF4\x90\x80\x80"),
            (std::u32string{0x10FFFF, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(decodeUtf8Lossy("Ação 𝄞"), (std::u32string{U'A', 0xE7, 0xE3, U'o', U' ', 0x1D11E}));

  RecordingInjector in;
  handleInputEvent(json{{"action", "TYPE"}, {"text", "\xFF"}}, kFullHD, in);
  EXPECT_EQ(in.calls(), (Calls{"keys U+FFFD+ U+FFFD-"}));
}

TEST(ToFloat, ReadsNumbersAndNumericStrings) {
  struct Case {
    json v;
    double want;
  };
  const Case cases[] = {{json(12), 12},           {json(-3.25), -3.25},    {json(18446744073709551615ull), 1.8446744073709552e19},
                        {json("0.5"), 0.5},       {json("-7"), -7},         {json("+2.5e1"), 25},
                        {json("1e400"), 0},       {json("nan"), 0},         {json("inf"), 0},
                        {json(" 5"), 0},          {json("5 "), 0},          {json("5x"), 0},
                        {json(""), 0},            {json("+"), 0},           {json(nullptr), 0},
                        {json(true), 0},          {json::array({1}), 0},    {json::object(), 0}};
  for (const Case& c : cases) EXPECT_EQ(toFloat(c.v), c.want) << c.v.dump();
}

TEST(ScreenSize, ZeroMetricsGetStandIns) {
  RecordingInjector in;
  in.screen = {0, 0};
  EXPECT_EQ(getScreenSize(in), (std::pair{1920, 1080}));
  in.screen = {1366, 0};
  EXPECT_EQ(getScreenSize(in), (std::pair{1366, 1080}));
  EXPECT_EQ(moveMouse(in, Rect{}, 100, 100), (std::pair{1365, 1079}));
}

TEST(KeyNames, EveryNameOfTheTable) {
  struct Case {
    const char* name;
    std::uint16_t vk;
    bool extended;
  };
  const Case cases[] = {
      {"ENTER", 0x0D, false}, {"TAB", 0x09, false},  {"ESC", 0x1B, false},  {"BACKSPACE", 0x08, false},
      {"DELETE", 0x2E, true}, {"INSERT", 0x2D, true}, {"HOME", 0x24, true},  {"END", 0x23, true},
      {"PGUP", 0x21, true},   {"PGDN", 0x22, true},   {"UP", 0x26, true},    {"DOWN", 0x28, true},
      {"LEFT", 0x25, true},   {"RIGHT", 0x27, true},  {"SPACE", 0x20, false}, {"F1", 0x70, false},
      {"F2", 0x71, false},    {"F3", 0x72, false},    {"F4", 0x73, false},   {"F5", 0x74, false},
      {"F6", 0x75, false},    {"F7", 0x76, false},    {"F8", 0x77, false},   {"F9", 0x78, false},
      {"F10", 0x79, false},   {"F11", 0x7A, false},   {"F12", 0x7B, false},
  };
  RecordingInjector in;
  for (const Case& c : cases) {
    EXPECT_EQ(vkForName(in, c.name), std::optional<std::uint16_t>(c.vk)) << c.name;
    EXPECT_EQ(isExtendedKey(c.vk), c.extended) << c.name;
  }
  // Letters and digits are their own codes; no other key is extended.
  EXPECT_EQ(vkForName(in, "z"), std::optional<std::uint16_t>(0x5A));
  EXPECT_EQ(vkForName(in, "0"), std::optional<std::uint16_t>(0x30));
  for (std::uint16_t vk : {0x10, 0x11, 0x12, 0x2C, 0x5B, 0x90}) EXPECT_FALSE(isExtendedKey(vk)) << vk;
  EXPECT_EQ(vkForName(in, "F13"), std::nullopt);
  EXPECT_EQ(vkForName(in, "F"), std::optional<std::uint16_t>(0x46));
}

}  // namespace
}  // namespace kestrava
