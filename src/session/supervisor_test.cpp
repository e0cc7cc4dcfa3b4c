#include "session/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "session/fake_connection.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

using testing::FakeConnection;
using testing::RecordingWindow;
using ::testing::ElementsAre;

// Scripted dials; the supervisor is stopped after the script runs out.
struct SupervisorFixture : ::testing::Test {
  void runScript() {
    SupervisorHooks hooks;
    hooks.dial = [&](const std::string& server) -> Result<ConnectionPtr> {
      servers.push_back(server);
      if (script.empty()) {
        stop.request_stop();
        return Error("fim do roteiro");
      }
      auto next = std::move(script.front());
      script.pop_front();
      return next;
    };
    hooks.runSession = [&](const ConnectionPtr& c) {
      trace.push_back("session");
      EXPECT_TRUE(registers.isOnline() == false);
      sessionConns.push_back(c);
    };
    hooks.stopSound = [&] { trace.push_back("stopSound"); };
    hooks.sleep = [&](std::chrono::milliseconds d, std::stop_token) {
      trace.push_back("sleep " + std::to_string(d.count()));
    };
    runNetworkSupervisor("localhost:8443", registers, window, hooks, stop.get_token());
  }

  RecordingWindow window;
  TransportRegisters registers;
  std::deque<Result<ConnectionPtr>> script;
  std::vector<std::string> servers;
  std::vector<std::string> trace;
  std::vector<ConnectionPtr> sessionConns;
  std::stop_source stop;
};

TEST_F(SupervisorFixture, FailedDialWaitsThreeSecondsAndShowsNetworkError) {
  script.push_back(Error("recusada"));
  runScript();
  EXPECT_THAT(trace, ElementsAre("sleep 3000", "sleep 3000"));
  auto ev = window.events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_THAT(std::vector(ev.begin(), ev.begin() + 3),
              ElementsAre("status:● CONECTANDO AO SERVIDOR...", "offline",
                          "status:ERRO DE REDE (RECONECTANDO...)"));
  EXPECT_THAT(servers, ElementsAre("localhost:8443", "localhost:8443"));
}

TEST_F(SupervisorFixture, SessionEndStopsSoundClosesLinkAndWaitsTwoSeconds) {
  auto conn = std::make_shared<FakeConnection>();
  script.push_back(ConnectionPtr(conn));
  runScript();
  EXPECT_THAT(trace, ElementsAre("session", "stopSound", "sleep 2000", "sleep 3000"));
  EXPECT_EQ(conn->closeCount(), 1);
  auto ev = window.events();
  EXPECT_THAT(std::vector(ev.begin(), ev.begin() + 5),
              ElementsAre("status:● CONECTANDO AO SERVIDOR...",
                          "status:● CONECTANDO AO SERVIDOR...", "offline",
                          "status:CONEXÃO PERDIDA (RECONECTANDO...)",
                          "status:● CONECTANDO AO SERVIDOR..."));
}

TEST_F(SupervisorFixture, ActiveConnectionIsRegisteredOnlyDuringTheSession) {
  auto conn = std::make_shared<FakeConnection>();
  script.push_back(ConnectionPtr(conn));
  SupervisorHooks hooks;
  int closesDuringSession = -1;
  hooks.dial = [&](const std::string&) -> Result<ConnectionPtr> {
    if (script.empty()) {
      stop.request_stop();
      return Error("fim");
    }
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  };
  hooks.runSession = [&](const ConnectionPtr&) {
    registers.closeActiveConn();  // as the window does after a new ticket code
    closesDuringSession = conn->closeCount();
  };
  hooks.sleep = [](std::chrono::milliseconds, std::stop_token) {};
  runNetworkSupervisor("h", registers, window, hooks, stop.get_token());
  EXPECT_EQ(closesDuringSession, 1);
  registers.closeActiveConn();  // cleared after the session: nothing more to close
  EXPECT_EQ(conn->closeCount(), 2);  // the supervisor's own close after the session
}

TEST(SleepFor, ReturnsEarlyWhenStopIsRequested) {
  // Requested before the sleep: it returns at once (a sleep that missed it would last the hour).
  std::stop_source early;
  early.request_stop();
  sleepFor(std::chrono::hours(1), early.get_token());

  // Requested while it sleeps. The sleeper is joined, not detached: under Wine a thread created
  // while a detached one was exiting has been seen never to start.
  std::stop_source stop;
  std::atomic<bool> started{false}, returned{false};
  std::thread sleeper([&] {
    started = true;
    sleepFor(std::chrono::hours(1), stop.get_token());
    returned = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely asleep by now
  EXPECT_FALSE(returned) << "returned before the stop";
  stop.request_stop();
  sleeper.join();  // a sleep that missed the stop hangs here until the test's time-out
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace kestrava
