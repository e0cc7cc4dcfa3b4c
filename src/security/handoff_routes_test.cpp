/*
 * Drives the handoff routes with a test SecurityManager, a recording window and a fake connection.
 * The fixture registers the handoff and auth routes into one map keyed by name. Its spawn
 * dependency only queues tasks in pending_, so each test decides when the customer's answer
 * arrives by calling runPending. Frames are read back from the connection, window calls from the
 * recording window's event strings, and log lines from a temporary file opened in SetUp and
 * detached in TearDown. The cases cover granted and refused consent, the requireConsent flag, the
 * logon screen, answers after authorisation lapsed, one question at a time, and the done and
 * failed notices.
 */
#include "security/handoff_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "security/auth_routes.h"
#include "security/test_fakes.h"
#include "session/fake_connection.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeConnection;
using testing::RecordingWindow;

constexpr const char* kId = "123-456-789";

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A leftover file is removed first, so log() reads only this test's lines.
    logPath_ = fs::temp_directory_path() / "kestrava-handoff-routes-test.log";
    fs::remove(logPath_);
    // Asserting the returned path confirms that logging goes to the file log() later reads.
    ASSERT_EQ(openLogFile({logPath_.string()}, "teste"), logPath_.string());
    security_ = testing::newTestSecurity(kId, "abcd-efgh");
    // spawn only queues the task; nothing runs until runPending, which lets a test act between the
    // request and the answer.
    for (EventRoute& r : handoffRoutes({*security_, window_, [this](std::function<void()> f) {
                                          pending_.push_back(std::move(f));
                                        }}))
      routes_[r.name] = std::move(r);
    // The auth routes are added so that session:ended can be dispatched while a question is open.
    for (EventRoute& r : authRoutes({*security_, window_, nullptr, nullptr, nullptr})) routes_[r.name] = std::move(r);
  }
  void TearDown() override {
    detachLogFileForTesting();
    fs::remove(logPath_);
  }

  // at() throws for an unregistered event name instead of inserting an empty route.
  void handle(const std::string& event, const json& payload) { routes_.at(event).handler(payload, ctx_); }
  void runPending() {
    // The queue is moved out before running, so a task queued during the run waits for the next
    // call.
    auto tasks = std::move(pending_);
    // A moved-from vector is valid but unspecified; clear makes it surely empty.
    pending_.clear();
    for (auto& t : tasks) t();
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& f : conn_->written()) out.push_back(f.data);
    return out;
  }
  std::string log() const {
    std::ifstream f(logPath_, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // chamadoId appears quoted because kId is a string.
  static std::string consent(bool granted) {
    return std::string(R"(42["session:handoff:consent",{"chamadoId":"123-456-789","granted":)") +
           (granted ? "true" : "false") + "}]";
  }

  std::unique_ptr<SecurityManager> security_;
  RecordingWindow window_;
  std::map<std::string, EventRoute> routes_;
  std::vector<std::function<void()>> pending_;
  // conn_ records every frame written through writer_, and the handlers hold only a weak copy of
  // writer_ taken from ctx_.
  std::shared_ptr<FakeConnection> conn_ = std::make_shared<FakeConnection>();
  std::shared_ptr<SessionWriter> writer_ = std::make_shared<SessionWriter>(conn_);
  SessionContext ctx_{writer_, std::stop_token{}};
  fs::path logPath_;
};

TEST_F(HandoffTest, RowsOfTheTable) {
  EXPECT_EQ(routes_.at("session:handoff:request").gate, Gate::Authorised);
  EXPECT_EQ(routes_.at("session:handoff:request").runsOn, RunsOn::Task);
  EXPECT_EQ(routes_.at("session:handoff:done").gate, Gate::Open);
  EXPECT_EQ(routes_.at("session:handoff:failed").gate, Gate::Open);
}

TEST_F(HandoffTest, ConsentGrantedIssuesAFreshBadgeTheNewTechnicianCanPick) {
  testing::authorizeForTest(*security_);
  window_.consentAnswer = true;
  handle("session:handoff:request", {{"techName", "Bia"}, {"requireConsent", true}});
  // Before runPending the spawned task has not run, so no frame exists yet.
  EXPECT_THAT(frames(), IsEmpty()) << "nothing is sent before the customer answers";
  runPending();

  const auto out = frames();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], consent(true));
  ASSERT_TRUE(out[1].starts_with(R"(42["auth:2fa_challenge",{"chamadoId":"123-456-789","options":[)"));
  const auto ev = window_.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "consent:Bia");
  ASSERT_TRUE(ev[1].starts_with("badge:"));
  EXPECT_THAT(log(), HasSubstr("Passagem de atendimento autorizada; crachá gerado para o novo técnico."));

  // The badge shown is the one among the options, and picking it authorises.
  const std::string shown = ev[1].substr(6);
  // After the six-character badge: prefix, the text before the first colon is the code and the
  // rest is the colour.
  const int code = std::stoi(shown.substr(0, shown.find(':')));
  const std::string colour = shown.substr(shown.find(':') + 1);
  // substr(2) drops the 42 prefix, and element 1 of the parsed array is the payload object.
  const json options = json::parse(out[1].substr(2))[1]["options"];
  EXPECT_TRUE(std::any_of(options.begin(), options.end(),
                          [&](const json& o) { return o["code"] == code && o["color"] == colour; }));
  // The shown pair must verify, which proves the badge was registered under the current
  // authorisation.
  EXPECT_TRUE(security_->Verify2FABadge(code, colour));
}

TEST_F(HandoffTest, ConsentFlagCases) {
  struct Case {
    const char* name;
    json payload;
    bool asked;
  };
  const Case cases[] = {
      {"false: no question", {{"techName", "Bia"}, {"requireConsent", false}}, false},
      {"true", {{"techName", "Bia"}, {"requireConsent", true}}, true},
      {"absent", {{"techName", "Bia"}}, true},
      {"the text false", {{"techName", "Bia"}, {"requireConsent", "false"}}, true},
      {"zero", {{"techName", "Bia"}, {"requireConsent", 0}}, true},
      {"null", {{"techName", "Bia"}, {"requireConsent", nullptr}}, true},
  };
  testing::authorizeForTest(*security_);
  // With the answer set to no, an asked case produces a consent event and a false frame, and an
  // unasked case produces a badge event and a true frame.
  window_.consentAnswer = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are taken before each case because events and frames pile up across the loop; busy_
    // is free again because runPending finished the previous task.
    const size_t before = window_.events().size(), sent = frames().size();
    handle("session:handoff:request", c.payload);
    runPending();
    const auto ev = window_.events();
    // The question (answered no), or no question and the badge at once.
    ASSERT_EQ(ev.size() - before, 1u);
    EXPECT_EQ(ev[before].starts_with("consent:Bia"), c.asked);
    EXPECT_EQ(ev[before].starts_with("badge:"), !c.asked);
    EXPECT_EQ(frames().at(sent), consent(!c.asked));
  }
}

TEST_F(HandoffTest, RefusedConsentSendsFalseAndNoBadge) {
  testing::authorizeForTest(*security_);
  window_.consentAnswer = false;
  handle("session:handoff:request", {{"techName", "Bia"}});
  runPending();
  EXPECT_THAT(frames(), ElementsAre(consent(false)));
  EXPECT_THAT(window_.events(), ElementsAre("consent:Bia"));
  EXPECT_THAT(log(), HasSubstr("Passagem de atendimento recusada no cliente."));
  EXPECT_TRUE(security_->IsAuthorized.load()) << "the technician who held it keeps the session";
}

TEST_F(HandoffTest, OnTheLogonScreenConsentIsNotGrantedWithoutAskingAndNoConsentStillWorks) {
  std::map<std::string, EventRoute> logon;
  // A second table with canAskCustomer false, sharing the fixture's security, window and queue.
  for (EventRoute& r : handoffRoutes({.security = *security_,
                                      .window = window_,
                                      .spawn = [this](std::function<void()> f) { pending_.push_back(std::move(f)); },
                                      .canAskCustomer = false}))
    logon[r.name] = std::move(r);
  testing::authorizeForTest(*security_);
  window_.consentAnswer = true;
  logon.at("session:handoff:request").handler({{"techName", "Bia"}}, ctx_);
  runPending();
  EXPECT_THAT(frames(), ElementsAre(consent(false)));
  EXPECT_THAT(window_.events(), IsEmpty()) << "no dialog where nobody can answer it";
  EXPECT_THAT(log(), HasSubstr("ninguém na tela de logon para consentir"));

  logon.at("session:handoff:request").handler({{"techName", "Bia"}, {"requireConsent", false}}, ctx_);
  runPending();
  // The first request's false frame stays in place; the second request, needing no consent, adds
  // true and the challenge.
  EXPECT_THAT(frames(), ElementsAre(consent(false), consent(true),
                                    ::testing::StartsWith(R"(42["auth:2fa_challenge")")));
}

TEST_F(HandoffTest, AnswerAfterTheSessionEndedGetsNoBadge) {
  testing::authorizeForTest(*security_);
  window_.consentAnswer = true;
  handle("session:handoff:request", {{"techName", "Bia"}});
  // Handled by the auth routes while the task is still queued, so authorisation has ended by the
  // time the answer is processed.
  handle("session:ended", {{"reason", "fim"}});  // while the question is open
  runPending();
  EXPECT_THAT(frames(), ElementsAre(consent(false)));
  for (const std::string& e : window_.events()) EXPECT_FALSE(e.starts_with("badge:")) << e;
  // No badge is outstanding: no pick can authorise.
  for (int code = 10; code < 100; ++code)
    for (const std::string& colour : security_->Colors) ASSERT_FALSE(security_->Verify2FABadge(code, colour));
  EXPECT_FALSE(security_->IsAuthorized.load());
}

TEST_F(HandoffTest, AnswerInALaterAuthorisedSessionGetsNoBadgeEither) {
  testing::authorizeForTest(*security_);
  window_.consentAnswer = true;
  handle("session:handoff:request", {{"techName", "Bia"}});
  // Revoking and then authorising again turns authorisation back on under a term different from
  // the one the request read, so no badge is issued.
  security_->RevokeAuthorization();
  testing::authorizeForTest(*security_);  // somebody else's session, authorised on its own
  runPending();
  EXPECT_THAT(frames(), ElementsAre(consent(false)));
}

TEST_F(HandoffTest, RequestBeforeAuthorisationDoesNothing) {
  window_.consentAnswer = true;
  // The handler returns before busy_ or spawn, so nothing is queued and runPending runs nothing.
  handle("session:handoff:request", {{"techName", "Bia"}, {"requireConsent", false}});
  runPending();
  EXPECT_THAT(frames(), IsEmpty());
  EXPECT_THAT(window_.events(), IsEmpty());
}

TEST_F(HandoffTest, OneQuestionAtATimeTheExtraIsAnsweredNotGranted) {
  testing::authorizeForTest(*security_);
  window_.consentAnswer = true;
  handle("session:handoff:request", {{"techName", "Bia"}});
  // The first task is still queued, so busy_ is set and this request is refused at once.
  handle("session:handoff:request", {{"techName", "Caio"}});
  EXPECT_THAT(frames(), ElementsAre(consent(false)));
  EXPECT_THAT(log(), HasSubstr("Pedido de passagem de atendimento ignorado: outro ainda aguarda resposta."));
  ASSERT_EQ(pending_.size(), 1u);
  runPending();
  // The refusal frame, then the first request's consent and challenge, make three frames.
  EXPECT_EQ(frames().size(), 3u);
  EXPECT_EQ(frames()[1], consent(true));
  EXPECT_EQ(window_.events().front(), "consent:Bia");
  // Once answered, the next request is asked again.
  handle("session:handoff:request", {{"techName", "Caio"}});
  // A new task is queued, which shows that busy_ was cleared when the first one finished.
  EXPECT_EQ(pending_.size(), 1u);
}

TEST_F(HandoffTest, DoneAndFailedUpdateTheWindow) {
  handle("session:handoff:done", {{"techName", "Bia"}});
  // An empty object produces the fallback technician phrase.
  handle("session:handoff:done", json::object());
  handle("session:handoff:failed", json::object());
  EXPECT_THAT(window_.events(),
              ElementsAre("status:● ATENDIMENTO PASSADO AO NOVO TÉCNICO",
                          "notice!:Atendimento passado para Bia. A sessão continua sem reconectar.",
                          "status:● ATENDIMENTO PASSADO AO NOVO TÉCNICO",
                          "notice!:Atendimento passado para o novo técnico. A sessão continua sem reconectar.",
                          "status:● VOCÊ CONTINUA NO CONTROLE DESTA SESSÃO",
                          "notice!:A passagem de atendimento não foi concluída; você continua no controle."));
  // done and failed only touch the window, so no frame is written.
  EXPECT_THAT(frames(), IsEmpty());
}

}  // namespace
}  // namespace kestrava
