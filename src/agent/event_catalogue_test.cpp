// The events the agent accepts, held against the protocol's event table: name, gate, and where
// the handler runs. Rows whose subsystem has not landed yet are listed as not handled; the test
// fails when one of them appears (update the table) or when a handled one is missing or differs.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "agent/session_events.h"
#include "clipboard/fake_clipboard.h"
#include "input/fake_injector.h"
#include "screen/fake_display.h"
#include "security/test_fakes.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

enum class Status { Handled, NotYet };

struct Row {
  const char* name;
  Gate gate;
  RunsOn runsOn;
  Status status;
};

constexpr Gate kOpen = Gate::Open, kAuth = Gate::Authorised;
constexpr RunsOn kLoop = RunsOn::ReadLoop, kTask = RunsOn::Task;
constexpr Status kHandled = Status::Handled, kNotYet = Status::NotYet;

// file:chunk is not an event of its own: its attachment goes to the router's chunk handler.
constexpr Row kCatalogue[] = {
    {"auth:request_challenge", kOpen, kLoop, kHandled},
    {"auth:verify_password", kOpen, kLoop, kHandled},
    {"auth:2fa_verify", kOpen, kLoop, kHandled},
    {"session:handoff:request", kAuth, kTask, kNotYet},
    {"session:handoff:done", kOpen, kLoop, kNotYet},
    {"session:handoff:failed", kOpen, kLoop, kNotYet},
    {"session:ended", kOpen, kLoop, kHandled},
    {"block_input:heartbeat", kOpen, kLoop, kNotYet},
    {"host:caps:request", kAuth, kLoop, kHandled},
    {"webrtc:signal", kAuth, kLoop, kHandled},
    {"block_input:set", kAuth, kLoop, kNotYet},
    {"host:monitor:set", kAuth, kLoop, kHandled},
    {"host:elevate", kAuth, kTask, kNotYet},
    {"audio:set", kAuth, kLoop, kNotYet},
    {"proc:list", kAuth, kTask, kNotYet},
    {"proc:kill", kAuth, kTask, kNotYet},
    {"clipboard:get", kAuth, kLoop, kHandled},
    {"clipboard:set", kAuth, kLoop, kHandled},
    {"clipboard:file:set", kAuth, kLoop, kHandled},
    {"clipboard:file:pull", kAuth, kLoop, kHandled},
    {"file:ctl", kAuth, kLoop, kNotYet},
    {"file:transfer", kAuth, kLoop, kNotYet},
};

const char* gateName(Gate g) { return g == Gate::Open ? "aberto" : "autorizado"; }
const char* runsOnName(RunsOn r) { return r == RunsOn::ReadLoop ? "laço de leitura" : "tarefa"; }

TEST(EventCatalogue, RegisteredRoutesMatchTheProtocolTable) {
  SecurityManagerOptions o;
  o.id = "123-456-789";
  o.key = "abcd-efgh";
  auto security = NewSecurityManager(o, {std::make_shared<testing::FakeConfigStore>(),
                                         std::make_shared<testing::FakeClock>(), nullptr});
  testing::RecordingWindow window;
  TransportRegisters registers;
  ScreenEngine screen{1, 65,
                      std::make_unique<testing::FakeDisplaySource>(std::vector<Rect>{{0, 0, 800, 600}}),
                      std::make_unique<testing::RecordingEncoder>()};
  testing::RecordingInjector injector;
  testing::FakeClipboardAccess clipboardAccess;
  testing::FakeHostFiles hostFiles;
  Clipboard clipboard(clipboardAccess, hostFiles, testing::fakePathRules(), false);
  ClipboardOffer offer;
  DropNotifier drops;
  EventRouter router = newSessionRouter(*security);
  wireSessionEvents(router, {.security = *security,
                             .registers = registers,
                             .window = window,
                             .screen = &screen,
                             .injector = &injector,
                             .clipboard = &clipboard,
                             .clipboardOffer = &offer,
                             .drops = &drops});

  std::set<std::string> known;
  std::vector<std::string> missing;
  for (const Row& row : kCatalogue) {
    known.insert(row.name);
    const EventRoute* route = router.find(row.name);
    if (row.status == kNotYet) {
      EXPECT_EQ(route, nullptr) << row.name << " is handled now: mark it so in the table";
      missing.push_back(row.name);
      continue;
    }
    ASSERT_NE(route, nullptr) << row.name << " is not registered";
    EXPECT_EQ(gateName(route->gate), std::string(gateName(row.gate))) << row.name;
    EXPECT_EQ(runsOnName(route->runsOn), std::string(runsOnName(row.runsOn))) << row.name;
    EXPECT_TRUE(static_cast<bool>(route->handler)) << row.name;
  }
  for (const EventRoute& route : router.routes())
    EXPECT_TRUE(known.count(route.name)) << route.name << " is not an event of the protocol";

  std::cout << "Eventos ainda sem tratamento (" << missing.size() << "):";
  for (const std::string& name : missing) std::cout << ' ' << name;
  std::cout << '\n';
  ::testing::Test::RecordProperty("not_yet_handled", static_cast<int>(missing.size()));
}

}  // namespace
}  // namespace kestrava
