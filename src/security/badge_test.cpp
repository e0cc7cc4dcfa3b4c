/*
 * Checks how the manager draws and judges the two-factor badge, using a scripted random source and
 * a fake clock so every draw and every second is known. Fixture::Pair queues the draws of one code
 * and colour, and Make42Verde queues a whole badge: the true pair, two decoys and the rotation
 * offset. The tests cover where the true pair lands, redraws of out-of-range values and of decoys
 * equal to the truth, expiry at exactly 30 seconds, one pick per badge, and the JSON order of the
 * options.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "security/security_manager.h"
#include "security/test_fakes.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeConfigStore;
using testing::ScriptedRandom;

// Indices into the manager's Colors list, matching the draws with bound 4 that Pair queues.
constexpr std::uint32_t kAzul = 0, kVerde = 1, kLaranja = 2, kRoxo = 3;

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
  std::unique_ptr<SecurityManager> sm = NewSecurityManager(
      {.id = "123-456-789", .key = "abcd-2349"},
      {std::make_shared<FakeConfigStore>(), clock, random});

  void Pair(int code, std::uint32_t color) {
    // Codes are drawn below 90 and offset by 10, so code 42 is the draw 32.
    random->PushDraw(90, static_cast<std::uint32_t>(code - 10));
    random->PushDraw(4, color);
  }
  // A badge 42 Verde with decoys 17 Roxo and 42 Azul, placed at the given offset.
  BadgeChallenge Make42Verde(std::uint32_t offset = 0) {
    Pair(42, kVerde);
    Pair(17, kRoxo);
    Pair(42, kAzul);
    // The offset is drawn last, after both decoys.
    random->PushDraw(3, offset);
    return sm->Generate2FABadge();
  }
};

TEST(BadgeTest, RotationPlacesTheTruePairAtTheOffset) {
  const BadgeOption truth{42, "Verde"}, first{17, "Roxo"}, second{42, "Azul"};
  struct Case {
    std::uint32_t offset;
    std::array<BadgeOption, 3> want;
  };
  // made[j] lands at (offset + j) % 3: with offset 1 the truth goes to slot 1, the first decoy to
  // slot 2 and the second decoy to slot 0.
  const Case cases[] = {
      {0, {truth, first, second}},
      {1, {second, truth, first}},
      {2, {first, second, truth}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Fixture f;
    BadgeChallenge b = f.Make42Verde(c.offset);
    // Every queued draw was used and no extra ones were taken.
    EXPECT_EQ(f.random->Remaining(), 0u);
    EXPECT_EQ(b.Code, 42);
    EXPECT_EQ(b.Color, "Verde");
    EXPECT_EQ(b.Options, c.want);
  }
}

TEST(BadgeTest, OffsetDrawRejectsThree) {
  Fixture f;
  f.Pair(42, kVerde);
  f.Pair(17, kRoxo);
  f.Pair(42, kAzul);
  f.random->PushRaw({0x03, 0x01});  // 3 is out of range; 1 is taken
  BadgeChallenge b = f.sm->Generate2FABadge();
  EXPECT_EQ(f.random->Remaining(), 0u);
  // The rejected 3 costs a draw; the offset 1 then puts the true pair in slot 1.
  EXPECT_EQ(b.Options[1], (BadgeOption{42, "Verde"}));
}

TEST(BadgeTest, DecoyEqualToTheTruePairIsDrawnAgain) {
  Fixture f;
  f.Pair(99, kLaranja);
  f.Pair(99, kLaranja);  // same pair: discarded
  f.Pair(10, kLaranja);  // same colour, other code: kept
  f.Pair(99, kLaranja);  // discarded again
  f.Pair(10, kLaranja);  // equal to the other decoy: kept
  f.random->PushDraw(3, 2);
  // Truth 99 Laranja with the kept decoys 10 Laranja twice; offset 2 puts the truth in the last
  // slot.
  BadgeChallenge b = f.sm->Generate2FABadge();
  EXPECT_EQ(f.random->Remaining(), 0u);
  const std::array<BadgeOption, 3> want{BadgeOption{10, "Laranja"}, BadgeOption{10, "Laranja"},
                                        BadgeOption{99, "Laranja"}};
  EXPECT_EQ(b.Options, want);
}

TEST(BadgeTest, CodeDrawsRejectTheTailAbove89) {
  Fixture f;
  f.random->PushRaw({0x7F, 0x5A, 0x00});  // 127 and 90 rejected, then 0: code 10
  f.random->PushDraw(4, kAzul);
  f.Pair(11, kAzul);
  f.Pair(12, kAzul);
  f.random->PushDraw(3, 0);
  BadgeChallenge b = f.sm->Generate2FABadge();
  EXPECT_EQ(f.random->Remaining(), 0u);
  EXPECT_EQ(b.Code, 10);
}

TEST(BadgeTest, RealDrawsKeepCodesInRangeAndTheTruePairOnce) {
  // No fake clock or random source is given, so 300 badges from actual draws check the ranges and
  // that the true pair appears exactly once among the options.
  auto sm = NewSecurityManager({.id = "x", .key = "abcd-2349"},
                               {std::make_shared<FakeConfigStore>(), nullptr, nullptr});
  for (int i = 0; i < 300; ++i) {
    BadgeChallenge b = sm->Generate2FABadge();
    ASSERT_GE(b.Code, 10);
    ASSERT_LE(b.Code, 99);
    ASSERT_NE(std::find(sm->Colors.begin(), sm->Colors.end(), b.Color), sm->Colors.end());
    int truth = 0;
    for (const BadgeOption& o : b.Options) {
      EXPECT_GE(o.Code, 10);
      EXPECT_LE(o.Code, 99);
      EXPECT_NE(std::find(sm->Colors.begin(), sm->Colors.end(), o.Color), sm->Colors.end());
      if (o.Code == b.Code && o.Color == b.Color) ++truth;
    }
    EXPECT_EQ(truth, 1);
  }
}

TEST(BadgeTest, ExpiresThirtySecondsAfterItWasMade) {
  Fixture f;
  const auto before = f.clock->now();
  BadgeChallenge b = f.Make42Verde();
  EXPECT_EQ(b.ExpiresAt, before + 30s);
}

TEST(BadgeTest, OnePickPerBadge) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration wait;
    int code;
    std::string color;
    bool accepted;
  };
  // The expiry check is strict: a pick at exactly 30 seconds passes, and one nanosecond later it
  // fails.
  const Case cases[] = {
      {"right pick", 0s, 42, "Verde", true},
      {"colour in lower case", 5s, 42, "verde", true},
      {"colour in capitals", 5s, 42, "VERDE", true},
      {"colour with a leading blank", 0s, 42, " Verde", false},
      {"colour with a trailing blank", 0s, 42, "Verde ", false},
      {"wrong code", 0s, 17, "Verde", false},
      {"decoy with the true code", 0s, 42, "Azul", false},
      {"code 0 (a code sent as text)", 0s, 0, "Verde", false},
      {"exactly at the expiry", 30s, 42, "Verde", true},
      {"just after the expiry", 30s + 1ns, 42, "Verde", false},
      {"long after the expiry", 120s, 42, "Verde", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Make42Verde();
    f.clock->Advance(c.wait);
    EXPECT_EQ(f.sm->Verify2FABadge(c.code, c.color), c.accepted);
    EXPECT_EQ(f.sm->IsAuthorized.load(), c.accepted);
    // Whatever the outcome the badge is gone: even the right pick is refused now.
    EXPECT_FALSE(f.sm->Verify2FABadge(42, "Verde"));
    EXPECT_EQ(f.sm->IsAuthorized.load(), c.accepted);
  }
}

TEST(BadgeTest, NoBadgeNoAccess) {
  Fixture f;
  EXPECT_FALSE(f.sm->Verify2FABadge(42, "Verde"));
  EXPECT_FALSE(f.sm->IsAuthorized.load());
}

TEST(BadgeTest, NewBadgeReplacesTheOutstandingOne) {
  Fixture f;
  f.Make42Verde();
  f.Pair(55, kRoxo);
  f.Pair(56, kRoxo);
  f.Pair(57, kRoxo);
  f.random->PushDraw(3, 0);
  f.sm->Generate2FABadge();
  // The second badge (55 Roxo) replaced 42 Verde, and this wrong pick also consumes it.
  EXPECT_FALSE(f.sm->Verify2FABadge(42, "Verde"));
  f.Make42Verde();
  f.Pair(55, kRoxo);
  f.Pair(56, kRoxo);
  f.Pair(57, kRoxo);
  f.random->PushDraw(3, 0);
  f.sm->Generate2FABadge();
  // A fresh 55 Roxo badge accepts its colour in lower case.
  EXPECT_TRUE(f.sm->Verify2FABadge(55, "roxo"));
}

TEST(BadgeTest, RefusedPickLeavesAnOpenGateOpen) {
  Fixture f;
  f.Make42Verde();
  ASSERT_TRUE(f.sm->Verify2FABadge(42, "Verde"));
  f.Make42Verde();
  // A refused pick never closes a gate that is already open.
  EXPECT_FALSE(f.sm->Verify2FABadge(17, "Roxo"));
  EXPECT_TRUE(f.sm->IsAuthorized.load());
}

TEST(BadgeTest, RevokeClosesTheGateAndDropsTheBadge) {
  Fixture f;
  f.Make42Verde();
  ASSERT_TRUE(f.sm->Verify2FABadge(42, "Verde"));
  f.Make42Verde();
  f.sm->RevokeAuthorization();
  EXPECT_FALSE(f.sm->IsAuthorized.load());
  // After revocation, the outstanding 42 Verde pick is refused.
  EXPECT_FALSE(f.sm->Verify2FABadge(42, "Verde"));
}

TEST(BadgeTest, OptionsJSONKeepsCodeBeforeColor) {
  const std::array<BadgeOption, 3> options{BadgeOption{42, "Verde"}, BadgeOption{17, "Roxo"},
                                           BadgeOption{10, "Laranja"}};
  EXPECT_EQ(BadgeOptionsJSON(options),
            R"([{"code":42,"color":"Verde"},{"code":17,"color":"Roxo"},{"code":10,"color":"Laranja"}])");
}

}  // namespace
}  // namespace kestrava
