// The technician's process events: a proc:kill or proc:list payload (any JSON) answered from a
// table with Windows' own processes in it. The reply is one well-formed event whose pid is the
// saturated whole part of the request, and nothing but an ordinary process is ever ended.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "process/fake_process_table.h"
#include "process/process_routes.h"
#include "process/processes.h"
#include "session/fake_connection.h"

namespace {

using namespace kestrava;
using nlohmann::json;
using kestrava::fuzz::check;

void fill(testing::FakeProcessTable& t, std::uint32_t self) {
  t.self = self;
  t.add(0, {"[System Process]"});
  t.add(4, {"System"});
  t.add(612, {"csrss.exe"});
  t.add(700, {"WINLOGON.EXE", 0, false, /*nameReadable=*/false});
  t.add(900, {"svchost.exe", 0, /*critical=*/true});
  t.add(1234, {"notepad.exe", 4096});
  t.add(4294967295u, {"alto.exe"});
  if (self != 0 && self != 4) t.add(self, {"kestrava-agent.exe"});
}

bool ordinary(std::uint32_t pid) { return pid == 1234 || pid == 4294967295u; }

}  // namespace

// The first byte picks the event and the agent's own pid; the rest is the payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool kill = (data[0] & 1) == 0;
  const std::uint32_t self = (data[0] & 2) ? 1234 : 5000;
  json payload = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), nullptr,
                             /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;

  testing::FakeProcessTable table;
  fill(table, self);
  auto conn = std::make_shared<testing::FakeConnection>();
  std::stop_source stop;
  {
    SessionContext session(std::make_shared<SessionWriter>(conn), stop.get_token());
    for (const EventRoute& r : processRoutes({table, "123-456-789"}))
      if (r.name == (kill ? "proc:kill" : "proc:list")) r.handler(payload, session);
  }

  auto written = conn->written();
  check(written.size() == 1, "one reply per event");
  const std::string& frame = written[0].data;
  check(frame.rfind("42[", 0) == 0, "the reply is an event frame");
  json reply = json::parse(frame.substr(2), nullptr, false);
  check(reply.is_array() && reply.size() == 2 && reply[1].is_object(), "the reply parses");
  const json& body = reply[1];

  if (kill) {
    const std::uint32_t pid = pidFromPayload(payload);
    check(reply[0] == "proc:kill_resp", "kill answers kill");
    check(body["pid"].is_number_unsigned() && body["pid"].get<std::uint32_t>() == pid, "the pid answered");
    check(body["ok"].get<bool>() == body["error"].get<std::string>().empty(), "ok means no error");
    for (std::uint32_t ended : table.endedPids())
      check(ended == pid && ordinary(ended) && ended != self, "only an ordinary process is ended");
    check(body["ok"].get<bool>() == !table.endedPids().empty(), "ok means it was ended");
    if (pid == 0 || pid == 4 || pid == self) check(table.openedPids().empty(), "refused before opening");
  } else {
    check(reply[0] == "proc:list_resp", "list answers list");
    for (const json& p : body["processes"]) check(p["pid"].get<std::uint32_t>() > 4, "no pid up to 4");
    check(table.endedPids().empty(), "a list ends nothing");
  }
  return 0;
}
