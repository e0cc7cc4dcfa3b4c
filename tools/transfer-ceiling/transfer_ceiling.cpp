// The ceiling of the relay path for file chunks: the agent's own WebSocket and framing sending
// COUNT "file:chunk" events of 64 KiB as fast as the link takes them, with no disk, no hashing
// and no acknowledgements. It joins ROOM as an agent and starts when a technician of that room
// sends "bench:go"; the technician measures what arrives.
//
//   kestrava-transfer-ceiling SERVER ROOM [COUNT]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "session/session.h"
#include "session/socketio.h"
#include "session/websocket.h"

using namespace kestrava;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: kestrava-transfer-ceiling SERVER ROOM [COUNT]\n", stderr);
    return 2;
  }
  const std::string server = argv[1], room = argv[2];
  const long count = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 4096;

  auto dialled = dialSocketIO(server);
  if (!dialled) {
    std::fprintf(stderr, "dial: %s\n", dialled.error().message().c_str());
    return 1;
  }
  ConnectionPtr conn = dialled.value();
  if (!conn->Read().ok()) return 1;  // the open packet
  if (!conn->WriteText(buildConnectPacket(room, "", false)) || !conn->WriteText(buildRoomJoin(room))) return 1;

  SessionWriter writer(conn);
  std::atomic<bool> go{false};
  std::thread reader([&] {
    for (;;) {
      WsMessage m = conn->Read();
      if (!m.ok()) return;
      if (m.binary()) continue;
      if (m.data == "2") (void)writer.writeText("3");
      else if (m.data.rfind("42[\"bench:go\"", 0) == 0) go = true;
    }
  });
  std::puts("joined");
  std::fflush(stdout);
  while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string bytes(65536, '\0');
  std::mt19937 rng(1);
  for (char& c : bytes) c = static_cast<char>(rng());
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const nlohmann::json meta = {{"chamadoId", room}, {"t", "ceiling"}, {"i", i},
                                 {"n", count},        {"h", ""},        {"name", "ceiling"}};
    if (!writer.emitBinaryEvent("file:chunk", &meta, bytes)) return 1;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %ld chunks in %.3f s\n", count, s);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the relay drains before we leave
  conn->Close();
  reader.join();
  return 0;
}
