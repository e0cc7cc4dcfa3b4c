/*
 * Tests SecurityManager through NewSecurityManager, using a fake store, a fake clock and a
 * scripted random source held by Fixture, so generated IDs, passwords and nonces are known in
 * advance. The cases cover how the identity and key are chosen, the accepted proof forms and their
 * binding to the latest nonce, the failure-delay schedule and its ten-minute memory, and
 * concurrent use from many threads. Tests that need real randomness pass nullptr, so the system
 * source is used.
 */
#include "security/security_manager.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "security/credentials.h"
#include "security/test_fakes.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeConfigStore;
using testing::ScriptedRandom;

// The one-time password used by most tests. Without its dash it is "abcd2349", the key the HMAC
// proofs below are made with.
constexpr const char* kKey = "abcd-2349";
// The nonce that the bytes 0x00..0x0f give, and the HMAC-SHA256 of it under "abcd2349".
constexpr const char* kNonce = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kProof = "972beb70a4026d334a264df6c67c29ae18868b29066be4b944e815f36b35efd3";
// The same for the bytes 0x10..0x1f.
constexpr const char* kNonce2 = "101112131415161718191a1b1c1d1e1f";
constexpr const char* kProof2 = "8674975f8b3e2eaeb1f1f82c4fda0d514be366b8eb4001a0a219db8167a92c27";

// Each test builds its own Fixture, so store saves, clock time and scripted draws never leak
// between tests.
struct Fixture {
  std::shared_ptr<FakeConfigStore> store = std::make_shared<FakeConfigStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();

  std::unique_ptr<SecurityManager> Make(SecurityManagerOptions options) {
    return NewSecurityManager(std::move(options), {store, clock, random});
  }
  std::unique_ptr<SecurityManager> MakeWithKey(std::string key = kKey) {
    return Make({.id = "123-456-789", .key = std::move(key)});
  }
  // Sixteen single-byte pushes become the sixteen nonce bytes in order: first 0x00 gives kNonce
  // and 0x10 gives kNonce2.
  void ScriptNonce(std::uint8_t first) {
    for (int i = 0; i < 16; ++i) random->PushRaw({static_cast<std::uint8_t>(first + i)});
  }
};

// --- construction -------------------------------------------------------------------------------

TEST(NewSecurityManagerTest, ChoosesIdentityKeyAndUnattendedState) {
  // Unattended is enabled with a key, so the logon-screen cases expect unattended access on.
  const agentConfig kIdentity{"900-800-700", true, "mmmm-nnnn-pppp-qqqq"};
  struct Case {
    const char* name;
    SecurityManagerOptions options;
    bool storeFails;
    // Expected; kGenID and kGenKey stand for generated values (from scripted draws).
    std::string accessID;
    std::string accessKey;
    bool unattendedEnabled;
    std::string unattendedKey;
    std::vector<agentConfig> saves;
  };
  const std::string kGenID = "100-999-556";
  const std::string kGenKey = "abcd-2349";
  const Case cases[] = {
      {"id option used verbatim and never saved",
       {.id = "meu id", .userConfig = {"", false, ""}}, false,
       "meu id", kGenKey, false, "", {}},
      {"stored id used, nothing saved",
       {.userConfig = {"111-222-333", false, ""}}, false,
       "111-222-333", kGenKey, false, "", {}},
      {"id option wins over the stored one",
       {.id = "444-555-666", .key = "zz", .userConfig = {"111-222-333", false, ""}}, false,
       "444-555-666", "zz", false, "", {}},
      {"no id anywhere: generated and saved once with the stored unattended state",
       {.userConfig = {"", true, "aaaa-bbbb-cccc-dddd"}}, false,
       kGenID, kGenKey, true, "aaaa-bbbb-cccc-dddd",
       {{kGenID, true, "aaaa-bbbb-cccc-dddd"}}},
      {"generated id kept for the run when saving fails",
       {}, true, kGenID, kGenKey, false, "", {}},
      {"unreadable configuration: started empty",
       {.userConfig = {}, .userConfigError = Error("configuração do agente ilegível: x")}, false,
       kGenID, kGenKey, false, "", {{kGenID, false, ""}}},
      {"stored key while off: kept but not enabled",
       {.userConfig = {"111-222-333", false, "aaaa-bbbb-cccc-dddd"}}, false,
       "111-222-333", kGenKey, false, "aaaa-bbbb-cccc-dddd", {}},
      {"enabled without a key stays off",
       {.userConfig = {"111-222-333", true, ""}}, false,
       "111-222-333", kGenKey, false, "", {}},
      {"logon screen: identity's id and key, unattended on",
       {.machineIdentity = kIdentity, .userConfig = {"111-222-333", false, ""}}, false,
       "900-800-700", "mmmm-nnnn-pppp-qqqq", true, "mmmm-nnnn-pppp-qqqq", {}},
      {"logon screen without id: generated, nothing written",
       {.machineIdentity = agentConfig{"", true, "mmmm-nnnn-pppp-qqqq"}}, false,
       kGenID, "mmmm-nnnn-pppp-qqqq", true, "mmmm-nnnn-pppp-qqqq", {}},
      {"logon screen: key option wins",
       {.key = "chave", .machineIdentity = kIdentity}, false,
       "900-800-700", "chave", true, "mmmm-nnnn-pppp-qqqq", {}},
  };
  // A fresh Fixture per case keeps one case's saves and scripted draws from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.storeFails) f.store->FailWith("disco cheio");
    // Draws are scripted only for values the case expects to be generated. The Remaining check
    // below fails if any are left over, so an unexpected generation, or a missing one, is caught.
    if (c.accessID == kGenID) {
      f.random->PushDraw(900, 0);
      f.random->PushDraw(900, 899);
      f.random->PushDraw(900, 456);
    }
    // Eight draws, matching the length 8 that NewSecurityManager asks generateSecurePassword for.
    if (c.accessKey == kGenKey) {
      for (std::uint32_t i : {0u, 1u, 2u, 3u, 23u, 24u, 25u, 30u}) f.random->PushDraw(31, i);
    }
    auto sm = f.Make(c.options);
    EXPECT_EQ(f.random->Remaining(), 0u);  // nothing generated that the case did not expect
    EXPECT_EQ(sm->AccessID, c.accessID);
    EXPECT_EQ(sm->AccessKey, c.accessKey);
    EXPECT_EQ(sm->UnattendedEnabled.load(), c.unattendedEnabled);
    UnattendedState info = sm->UnattendedInfo();
    EXPECT_EQ(info.Enabled, c.unattendedEnabled);
    EXPECT_EQ(info.Key, c.unattendedKey);
    EXPECT_EQ(info.LastAccess, "");
    EXPECT_EQ(f.store->Saves(), c.saves);
    EXPECT_FALSE(sm->IsAuthorized.load());
    EXPECT_EQ(sm->Colors, (std::vector<std::string>{"Azul", "Verde", "Laranja", "Roxo"}));
  }
}

TEST(NewSecurityManagerTest, GeneratedIdIsLoadedAgainAtTheNextStart) {
  Fixture f;
  // With nullptr, NewSecurityManager uses the system random source, so the ID and key are real
  // random output and are checked only by pattern.
  auto first = NewSecurityManager({}, {f.store, f.clock, nullptr});
  ASSERT_EQ(f.store->Saves().size(), 1u);
  agentConfig saved = f.store->Saves()[0];
  EXPECT_EQ(saved.ID, first->AccessID);
  EXPECT_TRUE(std::regex_match(first->AccessID, std::regex("[1-9][0-9]{2}-[1-9][0-9]{2}-[1-9][0-9]{2}")));

  // The saved configuration fed back as userConfig stands for the next start: the stored ID is
  // reused and nothing new is saved.
  auto second = NewSecurityManager({.userConfig = saved}, {f.store, f.clock, nullptr});
  EXPECT_EQ(second->AccessID, first->AccessID);
  EXPECT_EQ(f.store->Saves().size(), 1u);
  // The one-time password is new at every start.
  EXPECT_NE(second->AccessKey, first->AccessKey);
  EXPECT_TRUE(std::regex_match(first->AccessKey, std::regex("[a-z2-9]{4}-[a-z2-9]{4}")));
}

// --- challenge and proof ------------------------------------------------------------------------

TEST(SecurityManagerTest, NonceIsSixteenRandomBytesInLowerHex) {
  Fixture f;
  auto sm = f.MakeWithKey();
  f.random->PushRaw({0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xFF, 0x00, 0x10, 0x9A, 0xBC,
                     0xDE, 0xF0, 0x0F});
  // Each byte becomes two lower-case hex digits in order, e.g. 0xAB gives "ab" and 0x0F gives
  // "0f".
  EXPECT_EQ(sm->GenerateChallengeNonce(), "abcdef0123456789ff00109abcdef00f");

  // With the system random source, two nonces in a row are expected to differ.
  auto real = NewSecurityManager({.id = "x", .key = kKey}, {f.store, f.clock, nullptr});
  std::string a = real->GenerateChallengeNonce(), b = real->GenerateChallengeNonce();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

TEST(SecurityManagerTest, ProofBeforeAnyChallengeIsRefused) {
  Fixture f;
  auto sm = f.MakeWithKey();
  // CurrentNonce is still empty, so even the plain password is refused.
  for (const char* proof : {kKey, "abcd2349", kProof, ""}) {
    SCOPED_TRACE(proof);
    EXPECT_FALSE(sm->VerifyPasswordProof(proof));
  }
}

TEST(SecurityManagerTest, AcceptedProofForms) {
  const std::string upper = ToUpperAscii(kProof);
  // A dash at position 32 of the 64-character HMAC. Dashes are stripped only for the password
  // comparisons, so this form fails.
  const std::string withDash = std::string(kProof).insert(32, "-");
  struct Case {
    std::string proof;
    bool accepted;
  };
  const Case cases[] = {
      {kKey, true},
      {"abcd2349", true},
      {"ABCD-2349", true},
      {"AbCd2349", true},
      {"a-b-c-d-2-3-4-9", true},   // every dash is removed
      {"abcd-2348", false},
      {"abcd-234", false},
      {"abcd-23499", false},
      {"", false},
      {"-", false},
      {kProof, true},
      {upper, true},
      {withDash, false},           // the HMAC is compared as received
      {std::string(kProof).substr(0, 63), false},
      {std::string(kProof) + "0", false},
      {std::string(kProof).replace(10, 1, "1"), false},  // one digit off
      {kProof2, false},            // proof of a nonce never issued
  };
  Fixture f;
  auto sm = f.MakeWithKey();
  f.ScriptNonce(0x00);
  ASSERT_EQ(sm->GenerateChallengeNonce(), kNonce);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proof);
    EXPECT_EQ(sm->VerifyPasswordProof(c.proof), c.accepted);
    EXPECT_FALSE(sm->ConsumeUnattended());
    // Verifying alone sets neither the unattended mark nor IsAuthorized.
    EXPECT_FALSE(sm->IsAuthorized.load());  // a proof alone never opens the gate
  }
}

TEST(SecurityManagerTest, ProofBindsToTheCurrentNonceOnly) {
  Fixture f;
  auto sm = f.MakeWithKey();
  f.ScriptNonce(0x00);
  ASSERT_EQ(sm->GenerateChallengeNonce(), kNonce);
  // A proof may be checked again while its nonce is current; issuing a new nonce is what retires
  // it.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sm->VerifyPasswordProof(kProof)) << i;
  f.ScriptNonce(0x10);
  ASSERT_EQ(sm->GenerateChallengeNonce(), kNonce2);
  EXPECT_FALSE(sm->VerifyPasswordProof(kProof));
  EXPECT_TRUE(sm->VerifyPasswordProof(kProof2));
  // The plain password does not depend on the nonce, so it still passes after the change.
  EXPECT_TRUE(sm->VerifyPasswordProof(kKey));
}

// A password that is empty once its dashes are gone proves nothing: neither an empty proof nor
// the HMAC under an empty key (which anybody can compute) may pass.
TEST(SecurityManagerTest, PasswordOfDashesOnlyAcceptsNothing) {
  Fixture f;
  auto sm = f.MakeWithKey("--");
  f.ScriptNonce(0x00);
  sm->GenerateChallengeNonce();
  // The HMAC of the nonce under an empty key is a proof anyone could compute, so it must be
  // refused.
  const std::string emptyKeyProof = HexLower(HmacSha256(std::string_view(""), kNonce));
  for (const std::string& proof : {std::string(""), std::string("-"), std::string("--"), emptyKeyProof}) {
    SCOPED_TRACE(proof);
    EXPECT_FALSE(sm->VerifyPasswordProof(proof));
  }
}

// --- failure delay ------------------------------------------------------------------------------

TEST(SecurityManagerTest, DelayScheduleByFailureCount) {
  // Pairs of failure count and expected delay in seconds: nothing below three failures, then
  // doubling from 1 s, capped at 16 s from seven failures on.
  const std::pair<int, int> schedule[] = {{0, 0}, {1, 0}, {2, 0},  {3, 1},  {4, 2},  {5, 4},
                                          {6, 8}, {7, 16}, {8, 16}, {12, 16}, {40, 16}};
  for (auto [failures, seconds] : schedule) {
    SCOPED_TRACE(failures);
    Fixture f;
    auto sm = f.MakeWithKey();
    for (int i = 0; i < failures; ++i) {
      sm->NoteAuthFailure();
      // Time moves only a second per failure, far inside the 600 s memory, so no case resets the
      // counter.
      f.clock->Advance(1s);
    }
    EXPECT_EQ(sm->AuthDelay(), std::chrono::seconds(seconds));
    // Asking does not count as a failure.
    EXPECT_EQ(sm->AuthDelay(), std::chrono::seconds(seconds));
  }
}

TEST(SecurityManagerTest, DelayForgetsFailuresAfterTenMinutes) {
  struct Case {
    std::chrono::steady_clock::duration age;
    std::chrono::seconds delay;
    bool counterReset;
  };
  // Four failures give 2 s. The check is strictly greater than 600 s, so exactly 600 s keeps the
  // counter and one nanosecond more clears it.
  const Case cases[] = {
      {0s, 2s, false},
      {599s, 2s, false},
      {600s, 2s, false},  // exactly 600 s still counts
      {600s + 1ns, 0s, true},
      {3600s, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::nanoseconds>(c.age).count());
    Fixture f;
    auto sm = f.MakeWithKey();
    for (int i = 0; i < 4; ++i) sm->NoteAuthFailure();
    f.clock->Advance(c.age);
    EXPECT_EQ(sm->AuthDelay(), c.delay);
    // With the counter reset, one more failure is the first again; otherwise the fifth.
    sm->NoteAuthFailure();
    // With the counter kept, a fifth failure gives 4 s. With it reset, the new failure is the
    // first, below three, so 0 s.
    EXPECT_EQ(sm->AuthDelay(), c.counterReset ? 0s : 4s);
  }
}

// Only the last failure's time is kept, so older failures still count while the latest one is
// recent.
TEST(SecurityManagerTest, AgeCountsFromTheLastFailure) {
  Fixture f;
  auto sm = f.MakeWithKey();
  for (int i = 0; i < 3; ++i) {
    sm->NoteAuthFailure();
    f.clock->Advance(500s);
  }
  // The first failure is 1500 s old, the last 500 s.
  EXPECT_EQ(sm->AuthDelay(), 1s);
}

TEST(SecurityManagerTest, SuccessResetsTheCounter) {
  Fixture f;
  auto sm = f.MakeWithKey();
  for (int i = 0; i < 6; ++i) sm->NoteAuthFailure();
  EXPECT_EQ(sm->AuthDelay(), 8s);
  // After a reset the count starts over: one failure gives 0 s, and three give 1 s.
  sm->ResetAuthFailures();
  EXPECT_EQ(sm->AuthDelay(), 0s);
  sm->NoteAuthFailure();
  EXPECT_EQ(sm->AuthDelay(), 0s);
  sm->NoteAuthFailure();
  sm->NoteAuthFailure();
  EXPECT_EQ(sm->AuthDelay(), 1s);
}

// --- concurrency --------------------------------------------------------------------------------

// Several tasks at once, as in the product: the session checks proofs and badges, the frame task
// and the window read the gate and the unattended state, the window toggles unattended access,
// the technician ends sessions. Run under ThreadSanitizer this shows the locking is complete;
// the invariants below must hold in any interleaving.
TEST(SecurityManagerTest, ConcurrentUseKeepsInvariants) {
  auto store = std::make_shared<FakeConfigStore>();
  auto clock = std::make_shared<FakeClock>();
  auto sm = NewSecurityManager({.id = "123-456-789", .key = kKey}, {store, clock, nullptr});
  // One nonce serves the whole test, so the matching proof stays valid in every thread.
  const std::string nonce = sm->GenerateChallengeNonce();
  const std::string proof = HexLower(HmacSha256(std::string_view("abcd2349"), nonce));
  constexpr int kRounds = 300;

  std::atomic<bool> stop{false};
  std::atomic<int> wrongAccepted{0}, rightRefused{0}, inconsistentSnapshots{0}, reads{0};
  std::vector<std::thread> threads;
  // Two session threads. Each round's failure is reset right after, so the counter stays small and
  // AuthDelay is only called, never waited on.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (sm->VerifyPasswordProof("errada-123")) ++wrongAccepted;
        sm->NoteAuthFailure();
        (void)sm->AuthDelay();
        if (!sm->VerifyPasswordProof(proof)) ++rightRefused;
        sm->ResetAuthFailures();
        (void)sm->ConsumeUnattended();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      BadgeChallenge b = sm->Generate2FABadge();
      (void)sm->Verify2FABadge(b.Code, b.Color);
      // Every seventh round opens the gate by unattended login, racing with the thread that
      // revokes.
      if (i % 7 == 0) sm->AuthorizeUnattended("Técnico");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      sm->RevokeAuthorization();
      clock->Advance(1s);
    }
  });
  // Alternates enabling and disabling thirty times. Each call saves once, so the store ends with
  // exactly kRounds / 10 saves.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      if (i % 2 == 0) {
        ASSERT_TRUE(sm->EnableUnattended().ok());
      } else {
        ASSERT_TRUE(sm->DisableUnattended().ok());
      }
    }
  });
  // Readers loop until stop, which is set only after all writers are joined, so the reads overlap
  // every write.
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    // At least one read each, however the threads are scheduled.
    readers.emplace_back([&] {
      do {
        (void)sm->IsAuthorized.load();
        (void)sm->UnattendedEnabled.load();
        UnattendedState s = sm->UnattendedInfo();
        // An enabled snapshot must carry a 19-character key, the length of keys like
        // "aaaa-bbbb-cccc-dddd". A snapshot caught between turning the flag on and setting the key
        // would fail this.
        if (s.Enabled && s.Key.size() != 19) ++inconsistentSnapshots;
        if (sm->AccessID != "123-456-789") ++inconsistentSnapshots;
        ++reads;
      } while (!stop.load());
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  for (auto& th : readers) th.join();

  EXPECT_EQ(wrongAccepted.load(), 0);
  EXPECT_EQ(rightRefused.load(), 0);
  EXPECT_EQ(inconsistentSnapshots.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(store->Saves().size(), static_cast<std::size_t>(kRounds / 10));

  // Quiet again: the gate follows the last operation.
  BadgeChallenge b = sm->Generate2FABadge();
  EXPECT_TRUE(sm->Verify2FABadge(b.Code, b.Color));
  EXPECT_TRUE(sm->IsAuthorized.load());
  sm->RevokeAuthorization();
  EXPECT_FALSE(sm->IsAuthorized.load());
}

}  // namespace
}  // namespace kestrava
