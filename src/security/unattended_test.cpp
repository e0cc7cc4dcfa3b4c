/*
 * Tests the unattended password on a SecurityManager built with a fake store, a fake clock and a
 * scripted random source, so the generated key, the saved configs and the recorded time are all
 * known in advance. Most tests script the key, enable it, request a challenge, present proofs to
 * VerifyPasswordProof and then read the one-shot mark with ConsumeUnattended. Others check that a
 * failing store changes nothing, that AuthorizeUnattended records the time and technician and
 * drops the badge, and that the startup output shows only a masked ID.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "security/security_manager.h"
#include "security/test_fakes.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeConfigStore;
using testing::ScriptedRandom;

constexpr const char* kFixed = "abcd-efgh-jkmn-pqrs";  // the first 16 alphabet characters

// Each test builds its own Fixture, so script queues, saves and clock never leak between cases or
// loop iterations.
struct Fixture {
  std::shared_ptr<FakeConfigStore> store = std::make_shared<FakeConfigStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
  std::unique_ptr<SecurityManager> sm;

  explicit Fixture(SecurityManagerOptions options = {.id = "123-456-789", .key = "wxyz-2345"}) {
    // The fixture keeps its own shared pointers to the fakes, so tests can script and inspect them
    // after the manager takes its copies.
    sm = NewSecurityManager(std::move(options), {store, clock, random});
  }
  // With n = 31, PushDraw finds bit_width(30) = 5 bits, so each draw is one byte equal to i; the
  // sixteen draws are 0 to 15 in order.
  void ScriptFixedKey() {
    for (std::uint32_t i = 0; i < 16; ++i) random->PushDraw(31, i);
  }
  // Queues sixteen bytes, 0 to 15, before the nonce is generated, so the scripted source has bytes
  // to hand out and does not report running dry.
  void Challenge() {
    for (int i = 0; i < 16; ++i) random->PushRaw({static_cast<std::uint8_t>(i)});
    sm->GenerateChallengeNonce();
  }
};

bool sameState(const UnattendedState& a, const UnattendedState& b) {
  return a.Enabled == b.Enabled && a.Key == b.Key && a.LastAccess == b.LastAccess;
}

TEST(UnattendedTest, EnableSavesThenTurnsOn) {
  Fixture f;
  f.ScriptFixedKey();
  Result<std::string> key = f.sm->EnableUnattended();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value(), kFixed);
  EXPECT_EQ(f.store->Saves(), (std::vector<agentConfig>{{"123-456-789", true, kFixed}}));
  EXPECT_TRUE(f.sm->UnattendedEnabled.load());
  UnattendedState info = f.sm->UnattendedInfo();
  EXPECT_TRUE(info.Enabled);
  EXPECT_EQ(info.Key, kFixed);
}

// The four proofs differ only in dashes and letter case, and each is expected to pass against the
// same key.
TEST(UnattendedTest, FixedPasswordIsAcceptedInAnyFormAndConsumedOnce) {
  for (const char* proof :
       {"abcd-efgh-jkmn-pqrs", "abcdefghjkmnpqrs", "ABCD-EFGH-JKMN-PQRS", "AbCdEfGhJkMnPqRs"}) {
    SCOPED_TRACE(proof);
    Fixture f;
    f.ScriptFixedKey();
    ASSERT_TRUE(f.sm->EnableUnattended().ok());
    f.Challenge();
    EXPECT_TRUE(f.sm->VerifyPasswordProof(proof));
    // The second Consume returns false because the first one cleared the mark under the lock.
    EXPECT_TRUE(f.sm->ConsumeUnattended());
    EXPECT_FALSE(f.sm->ConsumeUnattended());
    // The proof itself opens nothing; AuthorizeUnattended does.
    EXPECT_FALSE(f.sm->IsAuthorized.load());
  }
}

TEST(UnattendedTest, OneTimePasswordDoesNotMarkTheCheckUnattended) {
  Fixture f;
  f.ScriptFixedKey();
  ASSERT_TRUE(f.sm->EnableUnattended().ok());
  f.Challenge();
  // The one-time password still passes while unattended access is on, but it leaves no unattended
  // mark.
  EXPECT_TRUE(f.sm->VerifyPasswordProof("wxyz-2345"));
  EXPECT_FALSE(f.sm->ConsumeUnattended());
  // A failed check after an unattended one leaves the mark for the consumer to clear.
  EXPECT_TRUE(f.sm->VerifyPasswordProof(kFixed));
  EXPECT_FALSE(f.sm->VerifyPasswordProof("nada"));
  EXPECT_TRUE(f.sm->ConsumeUnattended());
}

// No Challenge call here, so even the right fixed password is refused and no mark is set.
TEST(UnattendedTest, FixedPasswordIsRefusedBeforeAChallenge) {
  Fixture f;
  f.ScriptFixedKey();
  ASSERT_TRUE(f.sm->EnableUnattended().ok());
  EXPECT_FALSE(f.sm->VerifyPasswordProof(kFixed));
  EXPECT_FALSE(f.sm->ConsumeUnattended());
}

TEST(UnattendedTest, DisableForgetsThePassword) {
  Fixture f;
  f.ScriptFixedKey();
  ASSERT_TRUE(f.sm->EnableUnattended().ok());
  ASSERT_TRUE(f.sm->DisableUnattended().ok());
  // Disabling saves the ID with enabled false and an empty key; this save is checked with back()
  // because the enable save came first.
  EXPECT_EQ(f.store->Saves().back(), (agentConfig{"123-456-789", false, ""}));
  EXPECT_FALSE(f.sm->UnattendedEnabled.load());
  EXPECT_TRUE(sameState(f.sm->UnattendedInfo(), UnattendedState{false, "", ""}));
  f.Challenge();
  EXPECT_FALSE(f.sm->VerifyPasswordProof(kFixed));
  EXPECT_FALSE(f.sm->ConsumeUnattended());
}

TEST(UnattendedTest, StoredKeyWhileOffIsRefused) {
  // A stored key whose enabled flag is false must not open anything, while the one-time password
  // still passes even without its dash.
  Fixture f({.id = "1", .key = "wxyz-2345", .userConfig = {"1", false, kFixed}});
  f.Challenge();
  EXPECT_FALSE(f.sm->VerifyPasswordProof(kFixed));
  EXPECT_TRUE(f.sm->VerifyPasswordProof("wxyz2345"));
}

TEST(UnattendedTest, FailedSaveChangesNothing) {
  Fixture f;
  f.ScriptFixedKey();
  ASSERT_TRUE(f.sm->EnableUnattended().ok());
  f.sm->AuthorizeUnattended("Ana");
  const UnattendedState before = f.sm->UnattendedInfo();
  // From here on every Save fails before it records anything, so the single save from the first
  // enable is all the store ever holds.
  f.store->FailWith("Acesso negado.");

  // A fresh key is scripted so that a failure can only come from the store and not from an empty
  // random queue.
  f.ScriptFixedKey();
  Result<std::string> enabled = f.sm->EnableUnattended();
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().message(), "Acesso negado.");
  EXPECT_TRUE(sameState(f.sm->UnattendedInfo(), before));

  Status disabled = f.sm->DisableUnattended();
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error().message(), "Acesso negado.");
  EXPECT_TRUE(sameState(f.sm->UnattendedInfo(), before));
  EXPECT_TRUE(f.sm->UnattendedEnabled.load());
  EXPECT_EQ(f.store->Saves().size(), 1u);
}

TEST(UnattendedTest, EnableClearsAPendingMark) {
  Fixture f;
  f.ScriptFixedKey();
  ASSERT_TRUE(f.sm->EnableUnattended().ok());
  f.Challenge();
  ASSERT_TRUE(f.sm->VerifyPasswordProof(kFixed));
  // Draws 30 down to 15 give a key that differs from kFixed at every position, so the old password
  // must stop working.
  for (std::uint32_t i = 0; i < 16; ++i) f.random->PushDraw(31, 30 - i);
  ASSERT_TRUE(f.sm->EnableUnattended().ok());
  EXPECT_FALSE(f.sm->ConsumeUnattended());
  EXPECT_FALSE(f.sm->VerifyPasswordProof(kFixed));  // replaced by the new one
}

TEST(UnattendedTest, AuthorizeRecordsTheLastAccess) {
  // A local time built field by field, so the expectation does not depend on the time zone.
  std::tm tm{};
  // tm_mon counts from zero, so 2 is March; the expected strings read day/month/year as
  // 05/03/2024.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 9;
  tm.tm_sec = 59;
  // A value of -1 lets mktime work out daylight saving for that local date itself.
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));

  // Names are kept verbatim, while blank ones, even those made only of tabs and spaces, get the
  // unnamed label.
  const std::pair<const char*, std::string> cases[] = {
      {"Ana Souza", "05/03/2024 07:09 — Ana Souza"},
      {"  Ana  ", "05/03/2024 07:09 —   Ana  "},  // verbatim, blanks kept
      {"", "05/03/2024 07:09 — (técnico não identificado)"},
      {" \t ", "05/03/2024 07:09 — (técnico não identificado)"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    f.clock->SetWall(when);
    f.sm->AuthorizeUnattended(name);
    EXPECT_TRUE(f.sm->IsAuthorized.load());
    EXPECT_EQ(f.sm->UnattendedInfo().LastAccess, want);
  }
}

TEST(UnattendedTest, AuthorizeDropsTheOutstandingBadge) {
  Fixture f;
  // Each of the three codes is scripted as a draw below 90 worth code minus 10 (one byte, since
  // bit_width(89) is 7), followed by a draw below 4 worth 1.
  for (std::uint32_t code : {40u, 41u, 42u}) {
    f.random->PushDraw(90, code - 10);
    f.random->PushDraw(4, 1);
  }
  // A last one-byte draw below 3 worth 0 completes the script for Generate2FABadge.
  f.random->PushDraw(3, 0);
  BadgeChallenge b = f.sm->Generate2FABadge();
  f.sm->AuthorizeUnattended("Ana");
  // The pick that was right a moment ago finds no badge.
  EXPECT_FALSE(f.sm->Verify2FABadge(b.Code, b.Color));
  EXPECT_TRUE(f.sm->IsAuthorized.load());
}

TEST(UnattendedTest, TechnicianLabel) {
  EXPECT_EQ(technicianLabel("Ana"), "Ana");
  EXPECT_EQ(technicianLabel(" Ana "), " Ana ");
  EXPECT_EQ(technicianLabel(""), kUnnamedTechnician);
  EXPECT_EQ(technicianLabel("\r\n "), kUnnamedTechnician);
}

// On the logon screen the machine identity's key is both the one-time password and the fixed
// password; presenting it is an unattended login.
TEST(UnattendedTest, LogonScreenKeyIsUnattended) {
  const char* machineKey = "mmmm-nnnn-pppp-qqqq";
  // Only a machine identity is given; no enable is ever called, so the store must stay empty.
  Fixture f({.machineIdentity = agentConfig{"900-800-700", true, machineKey}});
  f.Challenge();
  EXPECT_TRUE(f.sm->VerifyPasswordProof("MMMMNNNNPPPPQQQQ"));
  EXPECT_TRUE(f.sm->ConsumeUnattended());
  EXPECT_TRUE(f.store->Saves().empty());
}

// The fixed password is a secret: starting with it on logs the masked ID and nothing of the key.
TEST(UnattendedTest, StartUpLogShowsNoSecret) {
  ::testing::internal::CaptureStdout();
  // The fixture is built after the capture starts, because the message is printed while the
  // manager is constructed.
  Fixture f({.key = "wxyz-2345", .userConfig = {"123-456-789", true, kFixed}});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("] 🔓 Acesso não assistido habilitado para este usuário (ID fixo 123***789).\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("abcd"), std::string::npos) << out;
  EXPECT_EQ(out.find("wxyz"), std::string::npos) << out;
  // The middle of the ID must be hidden too, not just the key.
  EXPECT_EQ(out.find("456"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrava
