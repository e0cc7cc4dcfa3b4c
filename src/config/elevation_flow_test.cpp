/*
 * Tests ElevationFlow with a scripted window and fake dependencies. relaunch records each handoff
 * and returns relaunchResult_, exitAfterRelaunch counts its calls, and spawn queues tasks in
 * pending_ until runPending runs them. SetUp sends the log to a temporary file so tests can search
 * it, and TearDown detaches that file.
 */
#include "config/elevation_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Every askYesNo gets the preset answer. Questions and messages are recorded as title|text with a
// |warning or |error suffix, so tests can compare whole strings.
class DialogWindow : public testing::RecordingWindow {
 public:
  bool askYesNo(const std::string& title, const std::string& text, bool warning) override {
    questions.push_back(title + "|" + text + (warning ? "|warning" : ""));
    return yes;
  }
  void showMessage(const std::string& title, const std::string& text, bool isError) override {
    messages.push_back(title + "|" + text + (isError ? "|error" : ""));
  }
  bool yes = false;
  std::vector<std::string> questions, messages;
};

class ElevationFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = fs::temp_directory_path() / "kestrava-elevation-flow-test.log";
    fs::remove(logPath_);
    // The assertion stops the test when the log was opened somewhere other than the requested
    // file.
    ASSERT_EQ(openLogFile({logPath_.string()}, "teste"), logPath_.string());
  }
  void TearDown() override {
    detachLogFileForTesting();
    fs::remove(logPath_);
  }
  std::string log() const {
    std::ifstream f(logPath_, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Flows are kept, not run, until the test runs them: "one at a time" is then observable.
  ElevationDeps deps() {
    return ElevationDeps{
        .window = window_,
        .relaunch = [this](const LaunchHandoff& h) {
          relaunched_.push_back(h);
          return relaunchResult_;
        },
        .exitAfterRelaunch = [this] { ++exits_; },
        .spawn = [this](std::function<void()> f) { pending_.push_back(std::move(f)); },
    };
  }
  void runPending() {
    // Moving the queue out first means tasks spawned while this batch runs wait for the next call.
    // clear leaves pending_ in a known empty state after the move.
    auto tasks = std::move(pending_);
    pending_.clear();
    for (auto& t : tasks) t();
  }

  const LaunchHandoff creds_{"localhost:8443", "123 456 789", "ab3k9xq2"};
  DialogWindow window_;
  std::vector<LaunchHandoff> relaunched_;
  // A default Status counts as success here, so relaunch succeeds unless a test assigns an Error.
  Status relaunchResult_;
  int exits_ = 0;
  std::vector<std::function<void()>> pending_;
  fs::path logPath_;
};

TEST_F(ElevationFlowTest, NoLeavesTheAgentAsItWasWithANotice) {
  ElevationFlow flow(deps());
  window_.yes = false;
  ASSERT_TRUE(flow.start(creds_));
  // Nothing has been asked before this call, because spawn only queues the task.
  runPending();
  ASSERT_EQ(window_.questions.size(), 1u);
  EXPECT_EQ(window_.questions[0],
            "Solicitar privilégios de administrador|O técnico precisa de privilégios de "
            "administrador para atender janelas elevadas (Gerenciador de Tarefas, painéis de "
            "antivírus, etc.).\n\nO Windows vai pedir sua confirmação (UAC). Clique em Sim para "
            "autorizar. Você pode continuar sem isso — o atendimento normal funciona.|warning");
  EXPECT_TRUE(relaunched_.empty());
  EXPECT_EQ(exits_, 0);
  // On refusal the notice is the only window event: no status line is set.
  EXPECT_THAT(window_.events(),
              ElementsAre("notice:Elevação recusada. O atendimento continua como usuário padrão."));
  EXPECT_THAT(log(), HasSubstr("Solicitação de elevação recusada pelo cliente."));
}

TEST_F(ElevationFlowTest, YesRelaunchesWithTheSessionsCredentialsThenEnds) {
  ElevationFlow flow(deps());
  window_.yes = true;
  ASSERT_TRUE(flow.start(creds_));
  runPending();
  ASSERT_EQ(relaunched_.size(), 1u);
  EXPECT_EQ(relaunched_[0], creds_);
  EXPECT_EQ(exits_, 1);
  EXPECT_THAT(window_.events(), ElementsAre("status:● REINICIANDO COM PRIVILÉGIOS DE ADMINISTRADOR..."));
  EXPECT_THAT(log(), HasSubstr("🛡️  Agente relançado elevado (UAC aceito pelo cliente)."));
  // The elevated copy is starting: no second copy, whatever is asked meanwhile.
  EXPECT_FALSE(flow.start(creds_));
  EXPECT_FALSE(flow.promptElevation(creds_));
  runPending();
  EXPECT_EQ(relaunched_.size(), 1u);
}

TEST_F(ElevationFlowTest, FailedRelaunchShowsTheErrorAndTheAgentGoesOn) {
  ElevationFlow flow(deps());
  window_.yes = true;
  relaunchResult_ = Error("elevação não iniciada (ShellExecute retornou 5): Acesso negado.");
  // promptElevation runs on the calling thread, so its results can be checked without runPending.
  ASSERT_TRUE(flow.promptElevation(creds_));
  EXPECT_EQ(exits_, 0);
  EXPECT_THAT(window_.messages,
              ElementsAre("Elevação não concluída|A confirmação do Windows (UAC) não foi aceita ou o "
                          "sistema bloqueou a elevação.\n\nelevação não iniciada (ShellExecute "
                          "retornou 5): Acesso negado.|error"));
  EXPECT_THAT(window_.events(),
              ElementsAre("notice:Elevação não concluída. O atendimento segue como usuário padrão."));
  EXPECT_THAT(log(), HasSubstr("❌ Elevação não concluída: elevação não iniciada (ShellExecute retornou 5)"));
  // A failure frees the flow for the next request.
  window_.yes = false;
  // The call returns true even though the answer is no, because the result only reports that the
  // dialogue ran.
  EXPECT_TRUE(flow.promptElevation(creds_));
  EXPECT_EQ(window_.questions.size(), 2u);
}

TEST_F(ElevationFlowTest, OneQuestionAtATimeExtrasAreLoggedAndDropped) {
  ElevationFlow flow(deps());
  window_.yes = true;
  ASSERT_TRUE(flow.start(creds_));
  // The button and the technician's event while the first question is still pending.
  EXPECT_FALSE(flow.start(creds_));
  EXPECT_FALSE(flow.promptElevation(creds_));
  // Only the first request was queued; the refused ones spawned nothing.
  EXPECT_EQ(pending_.size(), 1u);
  runPending();
  EXPECT_EQ(window_.questions.size(), 1u);
  EXPECT_EQ(relaunched_.size(), 1u);
  EXPECT_THAT(log(), HasSubstr("Solicitação de elevação ignorada: outra já está em andamento."));
}

}  // namespace
}  // namespace kestrava
