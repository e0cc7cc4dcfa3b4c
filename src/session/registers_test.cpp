/*
 * Covers ticket normalisation, a notifier that clears itself during a send, closing a connection
 * twice, and the order in which the online flag and the window change.
 */
#include "session/registers.h"

#include <gtest/gtest.h>

#include <thread>

#include "session/fake_connection.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

using testing::FakeConnection;
using testing::RecordingWindow;

TEST(TransportRegisters, TicketCodeIsTrimmedAndUpperCased) {
  RecordingWindow window;
  TransportRegisters r;
  EXPECT_EQ(r.getTicketCode(), "");
  r.setTicketCode("  abc-1234\t");
  EXPECT_EQ(r.getTicketCode(), "ABC-1234");
}

TEST(TransportRegisters, SessionEndWithoutSessionDoesNothing) {
  RecordingWindow window;
  TransportRegisters r;
  r.sendSessionEnd("user_ended");  // must not block or crash
  std::string got;
  // Once the first send clears the notifier, a later send finds none and leaves got empty.
  r.setSessionNotifier([&](const std::string& reason) {
    // The sender may take the writer lock; the register's own lock must not be held here.
    r.setSessionNotifier(nullptr);
    got = reason;
  });
  r.sendSessionEnd("user_ended");
  EXPECT_EQ(got, "user_ended");
  got.clear();
  r.sendSessionEnd("again");
  EXPECT_EQ(got, "");
}

TEST(TransportRegisters, CloseActiveConnClosesOnceAndClears) {
  RecordingWindow window;
  TransportRegisters r;
  auto conn = std::make_shared<FakeConnection>();
  r.setActiveConn(conn);
  r.closeActiveConn();
  r.closeActiveConn();
  // Two calls, one Close: the first call emptied the register.
  EXPECT_EQ(conn->closeCount(), 1);
}

TEST(TransportRegisters, OnlineFlagIsSetBeforeTheWindowHears) {
  struct Window : RecordingWindow {
    TransportRegisters* r = nullptr;
    bool seen = false;
    // Reads the register from inside the window call; seen is true only if the flag already
    // matched.
    void setUIConnectionStateUI(bool online) override { seen = (r->isOnline() == online); }
  } window;
  TransportRegisters r;
  window.r = &r;
  SetUIConnectionState(r, window, true);
  EXPECT_TRUE(window.seen);
  // Checked in both directions, so a flag stuck at true cannot pass the second check.
  SetUIConnectionState(r, window, false);
  EXPECT_TRUE(window.seen);
}

}  // namespace
}  // namespace kestrava
