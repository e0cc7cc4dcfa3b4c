// The authentication events in any order and with any payload, through the session's router, as
// a technician (honest or not) may send them. A model of the exchange, written from its rules,
// follows along: a badge appears on the window only after an accepted proof of the current
// challenge, the gate opens only for the badge shown, picked in time, and a privileged event
// reaches its handler only while the gate is open.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "security/auth_routes.h"
#include "security/crypto.h"
#include "security/security_manager.h"
#include "session/fake_connection.h"
#include "session/fake_window.h"
#include "session/router.h"
#include "fuzz_check.h"

namespace {

using namespace kestrava;
using nlohmann::json;
using std::chrono::seconds;

// The manager's access ID and one-time password; the model derives both the accepted password and
// the HMAC key from kKey.
constexpr const char* kId = "123-456-789";
constexpr const char* kKey = "abcd-efgh";

using kestrava::fuzz::check;

// Time moves only through advance, starting 1000 hours past the steady clock's epoch; wallNow
// reuses the same count, so wall time and monotonic time move together.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return t_; }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::time_point(t_.time_since_epoch());
  }
  void advance(seconds d) { t_ += d; }

 private:
  std::chrono::steady_clock::time_point t_{std::chrono::hours(1000)};
};

// The same badges for the same input, so a crash replays.
class SeededRandom final : public RandomSource {
 public:
  // Runs one 64-bit xorshift step (shifts 13, 7, 17) per output byte and keeps the low byte. With
  // the fixed seed, the same input replays the same nonces and badges.
  Status Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      b = static_cast<std::uint8_t>(state_);
    }
    return Status::Ok();
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

class NoStore final : public ConfigStore {
 public:
  Status Save(const agentConfig&) override { return Status::Ok(); }
};

// Lower-cases ASCII only; the cast through unsigned char keeps tolower defined for bytes above
// 127.
std::string foldAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Drops every dash, so "abcd-efgh" and "abcdefgh" compare equal.
std::string bare(std::string s) {
  std::erase(s, '-');
  return s;
}
// Yields an empty string when the key is missing or its value is not a string.
std::string textOf(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

struct Badge {
  int code;
  std::string colour;
  int issuedAt;  // seconds on the model's clock
};

// The exchange's rules, independent of the code under test.
struct Model {
  std::optional<std::string> nonce;
  std::optional<Badge> badge;
  bool authorised = false;
  int now = 0;

  // No proof passes before the first challenge. After that, the password passes in any case and
  // with or without dashes ("ABCDEFGH" does). So does the hex HMAC-SHA256 of the current nonce, in
  // either case, keyed with the dashless password; an HMAC of an earlier nonce does not pass.
  bool proofAccepted(const std::string& proof) const {
    if (!nonce) return false;
    if (foldAscii(bare(proof)) == foldAscii(bare(kKey))) return true;
    return foldAscii(proof) == HexLower(HmacSha256(bare(kKey), *nonce));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  SecurityManagerOptions options;
  options.id = kId;
  options.key = kKey;
  auto clock = std::make_shared<ManualClock>();
  auto security = NewSecurityManager(options, {std::make_shared<NoStore>(), clock,
                                               std::make_shared<SeededRandom>()});
  testing::RecordingWindow window;
  auto conn = std::make_shared<testing::FakeConnection>();

  Model model;
  int privilegedRuns = 0;
  // The router's gate reads the manager's flag, so it opens and shuts with IsAuthorized.
  EventRouter router([&] { return security->IsAuthorized.load(); });
  // Sleep returns at once so failure delays cost no fuzzing time; the other callbacks are left
  // empty.
  router.add(authRoutes({.security = *security,
                         .window = window,
                         .sleep = [](std::chrono::milliseconds) {},
                         .sendHostCaps = nullptr,
                         .stopSound = nullptr}));
  // Registers screen:start as an authorised-only route. Its handler fails the run unless both the
  // model and the manager hold the gate open, and it counts its runs.
  router.add({{"screen:start", Gate::Authorised, RunsOn::ReadLoop,
               [&](const json&, SessionContext&) {
                 check(model.authorised && security->IsAuthorized.load(),
                       "a privileged event ran with the gate shut");
                 ++privilegedRuns;
               }}});
  auto session = router.newSession();
  session->onSessionStart(std::make_shared<SessionWriter>(conn));

  std::string lastNonce;
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    std::string name;
    json payload = json::object();
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        name = "auth:request_challenge";
        payload["techName"] = in.ConsumeRandomLengthString(16);
        break;
      case 1: {  // a proof: the fuzzer's text, the password, or an HMAC of this or an old nonce
        name = "auth:verify_password";
        std::string proof;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
          case 0: proof = in.ConsumeRandomLengthString(80); break;
          case 1: proof = in.ConsumeBool() ? "ABCDEFGH" : kKey; break;
          // A proof built from the model's current nonce, which passes once a challenge has been
          // issued.
          case 2: proof = HexLower(HmacSha256(bare(kKey), model.nonce.value_or(""))); break;
          // lastNonce is the nonce replaced by the latest challenge, so this proof is a replay
          // that the model refuses.
          case 3: proof = HexLower(HmacSha256(bare(kKey), lastNonce)); break;
        }
        payload["authProof"] = proof;
        payload["techName"] = "Ana";
        break;
      }
      case 2: {  // a badge pick: the one shown, a near miss, or the fuzzer's
        name = "auth:2fa_verify";
        // Before any badge has shown, picks are built from a fixed pair the model never holds, so
        // they must fail.
        const Badge shown = model.badge.value_or(Badge{10, "Azul", 0});
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
          case 0:
            payload["selectedCode"] = in.ConsumeIntegral<int>();
            payload["selectedColor"] = in.ConsumeRandomLengthString(10);
            break;
          case 1:
            payload["selectedCode"] = shown.code;
            payload["selectedColor"] = shown.colour;
            break;
          case 2:
            // The code is off by -1, 0 or +1, and the colour is either folded to lower case or
            // changed. Offset 0 with the folded colour is still a right pick, since colours
            // compare without case.
            payload["selectedCode"] = shown.code + in.ConsumeIntegralInRange<int>(-1, 1);
            payload["selectedColor"] = in.ConsumeBool() ? foldAscii(shown.colour) : "Roxo";
            break;
          case 3:
            // Half-step codes: for 42, 42.5 truncates to 42 and passes, while 41.5 truncates to 41
            // and fails.
            payload["selectedCode"] = shown.code + 0.5 * in.ConsumeIntegralInRange<int>(-1, 1);
            payload["selectedColor"] = shown.colour;
            break;
        }
        break;
      }
      case 3:
        name = "session:ended";
        break;
      case 4:
        name = "screen:start";
        break;
      case 5: {  // time passes (a badge lives 30 s)
        const int s = in.ConsumeIntegralInRange<int>(0, 40);
        clock->advance(seconds(s));
        model.now += s;
        // Only the clocks move; no event is sent and no check runs.
        continue;
      }
      case 6: {  // any frame at all
        auto ev = decodeEventArray(in.ConsumeRandomLengthString(200));
        // Text that does not decode as an event array is skipped.
        if (!ev) continue;
        name = ev->name;
        payload = ev->payload;
        break;
      }
    }

    // What the model expects of this event.
    const bool gateOpen = model.authorised;
    bool expectBadge = false;
    if (name == "auth:request_challenge") {
      // The nonce is read from the reply below.
    } else if (name == "auth:verify_password") {
      expectBadge = model.proofAccepted(textOf(payload, "authProof"));
    } else if (name == "auth:2fa_verify") {
      int code = 0;
      // A number is truncated toward zero; a non-number, a non-finite value or one of magnitude
      // 1e9 or more counts as code 0.
      if (auto it = payload.find("selectedCode"); it != payload.end() && it->is_number()) {
        const double v = it->get<double>();
        if (std::isfinite(v) && std::fabs(v) < 1e9) code = static_cast<int>(std::trunc(v));
      }
      // Accepted only while a badge exists, at most 30 model seconds after it showed (30 passes,
      // 31 does not), with an equal code and a colour that matches without regard to case.
      if (model.badge && model.now - model.badge->issuedAt <= 30 && code == model.badge->code &&
          foldAscii(textOf(payload, "selectedColor")) == foldAscii(model.badge->colour))
        model.authorised = true;
      // The badge is dropped whatever the outcome: one pick per badge.
      model.badge.reset();
    } else if (name == "session:ended") {
      // The end of a session shuts the gate and discards any badge.
      model.authorised = false;
      model.badge.reset();
    }

    // Counts are taken before the event, so only what this event wrote, showed or ran is checked.
    const std::size_t framesBefore = conn->written().size();
    const std::size_t windowBefore = window.events().size();
    const int runsBefore = privilegedRuns;
    session->onEvent({name, payload});

    if (name == "auth:request_challenge") {
      const auto written = conn->written();
      check(written.size() == framesBefore + 1, "a challenge gets one reply");
      // Decodes the newest frame after skipping its first two characters.
      auto reply = decodeEventArray(std::string_view(written.back().data).substr(2));
      check(reply && reply->name == "auth:challenge", "the reply is a challenge");
      if (model.nonce) lastNonce = *model.nonce;
      model.nonce = reply->payload.value("nonce", "");
      check(model.nonce->size() == 32, "the nonce is 16 bytes in hex");
    }
    // The badge the customer sees, if one appeared.
    std::optional<Badge> shown;
    const auto events = window.events();
    for (std::size_t i = windowBefore; i < events.size(); ++i) {
      // Matches a window event of the form badge:<code>:<colour>. When several appear, the last
      // one is kept, stamped with the model's current time.
      static const std::regex badge("badge:(\\d+):(.+)");
      std::smatch m;
      if (std::regex_match(events[i], m, badge)) shown = Badge{std::stoi(m[1]), m[2], model.now};
    }
    check(shown.has_value() == expectBadge, "a badge shows exactly after an accepted proof");
    if (shown) model.badge = shown;
    if (name == "screen:start")
      check((privilegedRuns > runsBefore) == gateOpen, "privileged events pass only through an open gate");
    check(security->IsAuthorized.load() == model.authorised, "the gate follows the rules");
  }
  // Ends the session after the last step, so its shutdown path runs on every input.
  session->onSessionEnd();
  return 0;
}
