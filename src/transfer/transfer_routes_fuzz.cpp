// "file:transfer" payloads as the technician sends them, through the real handler over an
// in-memory file system and connection. Whatever the payload: every answer is one well-formed
// file:transfer event, and no file outside the transfer folder is created or changed.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "session/fake_connection.h"
#include "transfer/fake_file_system.h"
#include "transfer/transfer_routes.h"

namespace {

using namespace kestrava;
using kestrava::fuzz::check;
using nlohmann::json;

const std::string kBase = "C:\\Users\\Public\\T";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json payload = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (payload.is_discarded()) return 0;

  auto fs = std::make_shared<FakeFileSystem>();
  for (const char* d : {"C:\\", "C:\\Windows", "C:\\Users", "C:\\Users\\Ana", "C:\\Users\\Ana\\Desktop",
                        "C:\\Users\\Public"})
    fs->addFolder(d);
  fs->addFile("C:\\Windows\\win.ini", "[fonts]");
  fs->addFile("C:\\Users\\Ana\\dados.bin", std::string(70000, 'd'));
  fs->addLink(kBase + "\\link.txt", "C:\\Windows\\win.ini");
  FileTransferManager manager(kBase, PathFacts{"C:\\Users\\Ana\\Desktop", {"C:\\Windows"}}, fs);
  const auto before = fs->nodes;

  auto conn = std::make_shared<testing::FakeConnection>();
  std::stop_source stop;
  {
    SessionContext session(std::make_shared<SessionWriter>(conn), stop.get_token());
    handleFileTransfer(manager, "123-456-789", payload, session);
    // A second chunk of the same upload, as a technician would follow up.
    json next = payload;
    if (next.is_object()) {
      next["chunkIndex"] = 1;
      handleFileTransfer(manager, "123-456-789", next, session);
    }
    session.stopAndJoinTasks();
  }

  for (const auto& frame : conn->written()) {
    check(!frame.binary && frame.data.starts_with("42"), "answers are text events");
    const json a = json::parse(frame.data.substr(2), nullptr, false);
    check(a.is_array() && a.size() == 2 && a[0] == "file:transfer" && a[1].is_object(), "one file:transfer event");
    check(a[1].value("chamadoId", "") == "123-456-789", "every answer names the agent");
  }
  const std::string prefix = FakeFileSystem::key(kBase) + "\\";
  for (const auto& [key, node] : fs->nodes) {
    if (node.kind != EntryKind::File) continue;
    auto old = before.find(key);
    const bool same = old != before.end() && old->second.data == node.data && old->second.target == node.target;
    if (!same)
      check(key.starts_with(prefix) && key.find('\\', prefix.size()) == std::string::npos,
            "files are written only directly in the transfer folder");
  }
  check(fs->dataOf("C:\\Windows\\win.ini") == "[fonts]", "a link's target is never written");
  return 0;
}
