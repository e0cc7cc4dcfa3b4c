/*
 * Checks the event router through a real read loop: the fixture runs runActiveSession on a thread
 * over a fake connection, queues frames, and uses a ping round trip to know those frames were
 * handled before it flips authorisation or asserts. The tests cover the gate on privileged events
 * and on chunks, handlers that run as tasks beside the loop and are stopped at the end, the
 * session start and end hooks, and the fatal error for a name registered twice. Each test calls
 * start() before pushing events and finish() before reading results, so the loop thread has been
 * joined.
 */
#include "session/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/fake_connection.h"
#include "session/fake_window.h"
#include "session/registers.h"
#include "session/socketio.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeConnection;
using testing::RecordingWindow;

// Runs one read loop over a fake connection with the router's session handler.
class RouterTest : public ::testing::Test {
 protected:
  void start() {
    // The session must exist before the thread starts, since the loop borrows *session by
    // reference; "0{}" is queued first because the loop's first read is taken as the open packet.
    session = router.newSession();
    conn->pushText("0{}");
    loop = std::thread([this] { runActiveSession(conn, {"123-456-789", false}, registers, window, *session); });
  }
  void finish() {
    // A read error is what ends the read loop; the join returns only after runActiveSession has
    // done its session-end handling, so results read afterwards are final.
    conn->pushReadError("fim do teste");
    loop.join();
  }
  // Waits until the read loop has handled everything queued before (a ping's pong follows it).
  void drain() {
    const size_t pongs = countPongs();
    // Frames are read in order and a "2" ping is answered with a "3", so a new pong proves every
    // frame pushed before it was handled.
    conn->pushText("2");
    // Polls at 1 ms for up to 5000 rounds, about five seconds, before the assertion fails.
    for (int i = 0; i < 5000 && countPongs() == pongs; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(countPongs(), pongs) << "the read loop did not answer";
  }
  size_t countPongs() const {
    size_t n = 0;
    // Counts only text frames equal to "3", so a binary attachment with those bytes is not taken
    // for a pong.
    for (auto& f : conn->written()) n += !f.binary && f.data == "3";
    return n;
  }

  // Read through the router's gate lambda on the loop thread while the test thread flips it, hence
  // atomic.
  std::atomic<bool> authorised{false};
  EventRouter router{[this] { return authorised.load(); }};
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  RecordingWindow window;
  TransportRegisters registers;
  std::unique_ptr<SessionHandler> session;
  std::thread loop;
};

// Trace: x=1 is gated while unauthorised, x=2 passes the Open gate, x=3 has no handler, x=4
// differs in case; only x=5, sent after authorising, adds the second entry.
TEST_F(RouterTest, GateDropsPrivilegedEventsUntilAuthorisedAndLeavesOpenOnesAlone) {
  std::vector<std::string> seen;
  router.add({
      {"aberto", Gate::Open, RunsOn::ReadLoop,
       [&](const json& p, SessionContext& s) {
         seen.push_back("aberto:" + p.value("x", ""));
         s.emit("aberto_resp", json{{"ok", true}});
       }},
      {"fechado", Gate::Authorised, RunsOn::ReadLoop,
       [&](const json& p, SessionContext&) { seen.push_back("fechado:" + p.value("x", "")); }},
  });
  start();
  conn->pushText(encodeEvent("fechado", {{"x", "1"}}));
  conn->pushText(encodeEvent("aberto", {{"x", "2"}}));
  conn->pushText(encodeEvent("desconhecido", {{"x", "3"}}));
  conn->pushText(encodeEvent("FECHADO", {{"x", "4"}}));  // names are compared exactly
  // Makes sure the four events above are handled while authorised is still false.
  drain();
  authorised = true;
  conn->pushText(encodeEvent("fechado", {{"x", "5"}}));
  drain();
  finish();
  EXPECT_EQ(seen, (std::vector<std::string>{"aberto:2", "fechado:5"}));
  bool replied = false;
  // The Open handler's emit must leave as an ordinary "42" event frame with the encoded payload.
  for (auto& f : conn->written()) replied |= f.data == R"(42["aberto_resp",{"ok":true}])";
  EXPECT_TRUE(replied);
}

// "espera" spins until the session's stop token is requested; "rapido" being handled meanwhile
// shows a task does not hold up the read loop.
TEST_F(RouterTest, TasksRunBesideTheReadLoopAndAreStoppedAndJoinedAtTheEnd) {
  std::atomic<bool> taskStarted{false}, taskSawStop{false}, endHookSawTaskDone{false};
  std::atomic<int> readLoopEvents{0};
  router.add({
      {"espera", Gate::Open, RunsOn::Task,
       [&](const json&, SessionContext& s) {
         taskStarted = true;
         // Waits for the session's end; a read-loop handler doing this would stall the loop.
         while (!s.stopToken().stop_requested()) std::this_thread::sleep_for(1ms);
         taskSawStop = true;
       }},
      {"rapido", Gate::Open, RunsOn::ReadLoop,
       [&](const json&, SessionContext&) { ++readLoopEvents; }},
  });
  // Samples taskSawStop when the hook runs, so it is true only if the task had already finished by
  // then.
  router.onSessionEnd([&] { endHookSawTaskDone = taskSawStop.load(); });
  start();
  conn->pushText(encodeEvent("espera", json::object()));
  conn->pushText(encodeEvent("rapido", json::object()));
  drain();
  EXPECT_EQ(readLoopEvents.load(), 1);  // handled while the task still waits
  // The task starts on its own thread, so its start is polled rather than assumed after the drain.
  for (int i = 0; i < 5000 && !taskStarted; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(taskStarted.load());
  EXPECT_FALSE(taskSawStop.load());
  finish();
  EXPECT_TRUE(taskSawStop.load());
  EXPECT_TRUE(endHookSawTaskDone.load());  // the end hooks run after the tasks were joined
}

// The drain only proves the 200 events were read; ran reaching 200 after finish() shows every task
// had completed by the time the session returned.
TEST_F(RouterTest, ManyShortTasksAreReapedAndAllRun) {
  std::atomic<int> ran{0};
  router.add({{"conta", Gate::Open, RunsOn::Task, [&](const json&, SessionContext&) { ++ran; }}});
  start();
  for (int i = 0; i < 200; ++i) conn->pushText(encodeEvent("conta", json::object()));
  drain();
  finish();
  EXPECT_EQ(ran.load(), 200);
}

TEST_F(RouterTest, SessionHooksSeeTheWritersAndChunksPassTheGate) {
  std::vector<std::string> order;
  std::vector<std::string> chunks;
  router.onSessionStart([&](SessionContext& s) {
    order.push_back("start");
    s.send(R"(42["ola",{}])");
  });
  router.onSessionEnd([&] { order.push_back("end"); });
  router.setChunkHandler([&](const json& header, std::string bytes, SessionContext&) {
    chunks.push_back(header.value("t", "") + ":" + bytes);
  });
  start();
  // Chunk "a" arrives while unauthorised and is expected to be dropped; only "b", sent after
  // authorising, reaches the chunk handler.
  conn->pushText(R"(451-["file:chunk",{"t":"a"},{"_placeholder":true,"num":0}])");
  conn->pushBinary("antes");
  drain();
  authorised = true;
  conn->pushText(R"(451-["file:chunk",{"t":"b"},{"_placeholder":true,"num":0}])");
  conn->pushBinary("depois");
  drain();
  finish();
  EXPECT_EQ(order, (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(chunks, (std::vector<std::string>{"b:depois"}));
  auto written = conn->written();
  ASSERT_GE(written.size(), 3u);
  // Index 2 shows the start hook runs after the connect packet (0) and the room join (1), and its
  // send goes out before any pong.
  EXPECT_EQ(written[2].data, R"(42["ola",{}])");  // after the connect packet and the room join
}

// Registering "dup" again aborts with the message even though the second entry has a different
// gate and RunsOn.
TEST(EventRouterDeathTest, ANameRegisteredTwiceStopsTheProcess) {
  EventRouter router([] { return true; });
  router.add({{"dup", Gate::Open, RunsOn::ReadLoop, [](const json&, SessionContext&) {}}});
  EXPECT_DEATH(router.add({{"dup", Gate::Authorised, RunsOn::Task,
                            [](const json&, SessionContext&) {}}}),
               "evento registrado duas vezes: dup");
}

}  // namespace
}  // namespace kestrava
