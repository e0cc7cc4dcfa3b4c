// The events the agent accepts, held against the protocol's event table: name, gate, and where
// the handler runs. Rows whose subsystem has not landed yet are listed as not handled; the test
// fails when one of them appears (update the table) or when a handled one is missing or differs.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "agent/session_events.h"
#include "input/fake_blocker.h"
#include "clipboard/fake_clipboard.h"
#include "input/fake_injector.h"
#include "process/fake_process_table.h"
#include "screen/fake_display.h"
#include "security/test_fakes.h"
#include "session/fake_window.h"
#include "sound/fake_capture.h"
#include "transfer/fake_file_system.h"

namespace kestrava {
namespace {

// This local Status hides kestrava::Status in this namespace, which is why the elevation flow's
// callback below names kestrava::Status in full. Handled rows must match their route exactly;
// NotYet rows must have none.
enum class Status { Handled, NotYet };

struct Row {
  const char* name;
  Gate gate;
  RunsOn runsOn;
  Status status;
};

// These short aliases keep each catalogue row on one line.
constexpr Gate kOpen = Gate::Open, kAuth = Gate::Authorised;
constexpr RunsOn kLoop = RunsOn::ReadLoop, kTask = RunsOn::Task;
constexpr Status kHandled = Status::Handled, kNotYet = Status::NotYet;

// file:chunk is not an event of its own: its attachment goes to the router's chunk handler.
constexpr Row kCatalogue[] = {
    {"auth:request_challenge", kOpen, kLoop, kHandled},
    {"auth:verify_password", kOpen, kLoop, kHandled},
    {"auth:2fa_verify", kOpen, kLoop, kHandled},
    {"session:handoff:request", kAuth, kTask, kHandled},
    {"session:handoff:done", kOpen, kLoop, kHandled},
    {"session:handoff:failed", kOpen, kLoop, kHandled},
    {"session:ended", kOpen, kLoop, kHandled},
    {"block_input:heartbeat", kOpen, kLoop, kHandled},
    {"host:caps:request", kAuth, kLoop, kHandled},
    {"webrtc:signal", kAuth, kLoop, kHandled},
    {"block_input:set", kAuth, kLoop, kHandled},
    {"host:monitor:set", kAuth, kLoop, kHandled},
    {"host:elevate", kAuth, kTask, kHandled},
    {"audio:set", kAuth, kLoop, kHandled},
    {"proc:list", kAuth, kTask, kHandled},
    {"proc:kill", kAuth, kTask, kHandled},
    {"clipboard:get", kAuth, kLoop, kHandled},
    {"clipboard:set", kAuth, kLoop, kHandled},
    {"clipboard:file:set", kAuth, kLoop, kHandled},
    {"clipboard:file:pull", kAuth, kLoop, kHandled},
    {"file:ctl", kAuth, kLoop, kHandled},
    {"file:transfer", kAuth, kLoop, kHandled},
};

// Gates and threads are compared by name so a failed expectation prints words, not enum values.
// Anything that is not Open prints as authorised, and anything that is not ReadLoop prints as a
// task.
const char* gateName(Gate g) { return g == Gate::Open ? "aberto" : "autorizado"; }
const char* runsOnName(RunsOn r) { return r == RunsOn::ReadLoop ? "laço de leitura" : "tarefa"; }

// Builds every subsystem the session wiring takes, mostly from fakes, so that wireSessionEvents
// registers its full set of routes. Only the router's table is checked, not what any handler does.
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
  AudioEngine sound(std::make_shared<testing::FakeCaptureSource>(MixFormat{}));
  testing::ThreadLog inputLog;
  testing::RecordingBlocker blocker{inputLog};
  InputThread input{injector, blocker};
  SteadyClock clock;
  InputBlock block{input, window, clock};
  testing::FakeProcessTable processes;
  FileTransferManager transfers("C:\\T", {}, std::make_shared<FakeFileSystem>());
  TransferFiles files{std::make_shared<FakeFileSystem>()};
  V2Transfers transfersV2{V2Deps{.files = files}};
  testing::FakeClipboardAccess clipboardAccess;
  testing::FakeHostFiles hostFiles;
  Clipboard clipboard(clipboardAccess, hostFiles, testing::fakePathRules(), false);
  ClipboardOffer offer;
  DropNotifier drops;
  // Every route found afterwards must appear in the catalogue, whichever call registered it.
  EventRouter router = newSessionRouter(*security);
  // The launcher always succeeds and the callbacks do nothing, so registering routes starts no
  // process.
  ElevationFlow elevation({window, [](const LaunchHandoff&) { return kestrava::Status::Ok(); }, [] {},
                           [](std::function<void()>) {}});
  wireSessionEvents(router, {.security = *security,
                             .registers = registers,
                             .window = window,
                             .screen = &screen,
                             .input = &input,
                             .inputBlock = &block,
                             .processes = &processes,
                             .sound = &sound,
                             .transfers = &transfers,
                             .elevation = &elevation,
                             .transfersV2 = &transfersV2,
                             .clipboard = &clipboard,
                             .clipboardOffer = &offer,
                             .drops = &drops});

  // known gathers every catalogue name for the reverse check below; missing gathers the NotYet
  // rows for the closing report.
  std::set<std::string> known;
  std::vector<std::string> missing;
  for (const Row& row : kCatalogue) {
    known.insert(row.name);
    const EventRoute* route = router.find(row.name);
    if (row.status == kNotYet) {
      // A NotYet row that now finds a route fails here, yet it still counts as missing in the
      // report.
      EXPECT_EQ(route, nullptr) << row.name << " is handled now: mark it so in the table";
      missing.push_back(row.name);
      continue;
    }
    // ASSERT stops at the first unregistered handled event, because the comparisons below would
    // dereference a null route.
    ASSERT_NE(route, nullptr) << row.name << " is not registered";
    EXPECT_EQ(gateName(route->gate), std::string(gateName(row.gate))) << row.name;
    EXPECT_EQ(runsOnName(route->runsOn), std::string(runsOnName(row.runsOn))) << row.name;
    // A route with an empty handler could pass the gate and thread checks, so the handler is
    // tested on its own.
    EXPECT_TRUE(static_cast<bool>(route->handler)) << row.name;
  }
  // This is the reverse direction: a registered name that the catalogue lacks fails, so the table
  // and the router cannot drift apart either way.
  for (const EventRoute& route : router.routes())
    EXPECT_TRUE(known.count(route.name)) << route.name << " is not an event of the protocol";

  // The count is printed and also recorded as a test property. With this table every row is
  // Handled, so the count is 0.
  std::cout << "Eventos ainda sem tratamento (" << missing.size() << "):";
  for (const std::string& name : missing) std::cout << ' ' << name;
  std::cout << '\n';
  ::testing::Test::RecordProperty("not_yet_handled", static_cast<int>(missing.size()));
}

}  // namespace
}  // namespace kestrava
