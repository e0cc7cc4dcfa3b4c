/*
 * Drives handleFileTransfer end to end over a fake file system and a fake connection, parsing each
 * written frame as a file:transfer event. The fixture builds the manager with the transfer folder,
 * a desktop and one system folder, and builds the session over the fake connection. answers()
 * returns only the frames written since its last call, tracked by seen, so each test checks
 * exactly the replies to its latest request. Pull tests join the session's tasks before reading
 * answers, because chunks are written from a task.
 */
#include "transfer/transfer_routes.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "session/fake_connection.h"
#include "transfer/fake_file_system.h"
#include "transfer/running_sha256.h"

namespace kestrava {
namespace {

using nlohmann::json;

const std::string kBase = "C:\\Users\\Public\\Kestrava_Transfers";
const std::string kId = "123-456-789";

class FileTransferEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"C:\\", "C:\\Windows", "C:\\Users", "C:\\Users\\Ana", "C:\\Users\\Ana\\Desktop"})
      fs->addFolder(d);
    manager = std::make_unique<FileTransferManager>(kBase, PathFacts{"C:\\Users\\Ana\\Desktop", {"C:\\Windows"}}, fs);
    // The session's writer sends into the fake connection, whose written() frames the tests
    // inspect.
    session = std::make_unique<SessionContext>(std::make_shared<SessionWriter>(conn), stop.get_token());
  }
  // Joins any pull task still running before the manager and the fake file system it uses are
  // destroyed.
  void TearDown() override { session->stopAndJoinTasks(); }

  // The payloads written since the last call, each checked to be a file:transfer event.
  std::vector<json> answers() {
    std::vector<json> out;
    auto frames = conn->written();
    // Starting at seen skips frames already returned, or frames a test read directly and marked as
    // seen.
    for (std::size_t i = seen; i < frames.size(); ++i) {
      EXPECT_TRUE(frames[i].data.starts_with("42")) << frames[i].data;
      json a = json::parse(frames[i].data.substr(2));
      EXPECT_EQ(a[0], "file:transfer");
      out.push_back(a[1]);
    }
    seen = frames.size();
    return out;
  }
  std::vector<json> send(const json& payload) {
    handleFileTransfer(*manager, kId, payload, *session);
    return answers();
  }

  std::shared_ptr<FakeFileSystem> fs = std::make_shared<FakeFileSystem>();
  std::unique_ptr<FileTransferManager> manager;
  std::shared_ptr<testing::FakeConnection> conn = std::make_shared<testing::FakeConnection>();
  std::stop_source stop;
  std::unique_ptr<SessionContext> session;
  std::size_t seen = 0;
};

TEST_F(FileTransferEvent, ListAnswersWithTheFolderAndItsItemsInMemberOrder) {
  fs->addFile("C:\\Users\\Ana\\Desktop\\b.txt", "12");
  handleFileTransfer(*manager, kId, json{{"action", "LIST"}, {"path", ""}}, *session);
  const auto frames = conn->written();
  ASSERT_EQ(frames.size(), 1u);
  // The exact text checks member order: the reply's members are ascending, while each item keeps
  // its own order of name, size, isDir and modTime.
  EXPECT_EQ(frames[0].data,
            R"(42["file:transfer",{"action":"LIST_RESP","chamadoId":"123-456-789","error":"","items":)"
            R"([{"name":"b.txt","size":2,"isDir":false,"modTime":"01/02/2025 03:04"}],)"
            R"("path":"C:\\Users\\Ana\\Desktop"}])");
  // The first frame was checked by hand above, so it is marked as seen before answers() is used.
  seen = 1;
  // A relative path is refused with an empty path, no items and the relative-path message.
  auto a = send(json{{"action", "LIST"}, {"path", "..\\x"}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["path"], "");
  EXPECT_EQ(a[0]["items"], json::array());
  EXPECT_EQ(a[0]["error"], "ACESSO NEGADO: Caminho relativo não permitido");
}

TEST_F(FileTransferEvent, MkdirAnswersCreatedOrTheRefusal) {
  auto a = send(json{{"action", "MKDIR"}, {"path", "C:\\Users\\Ana"}, {"name", "Nova"}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (json{{"action", "MKDIR_RESP"}, {"chamadoId", kId}, {"path", "C:\\Users\\Ana"}, {"name", "Nova"},
                        {"created", "C:\\Users\\Ana\\Nova"}, {"error", ""}}));
  // Creating the same folder again is refused and "created" stays empty.
  a = send(json{{"action", "MKDIR"}, {"path", "C:\\Users\\Ana"}, {"name", "Nova"}});
  EXPECT_EQ(a[0]["created"], "");
  EXPECT_EQ(a[0]["error"], "já existe um item com esse nome em C:\\Users\\Ana");
  // Fields of the wrong type read as empty text: the Desktop, and an invalid name.
  a = send(json{{"action", "MKDIR"}, {"path", 5}, {"name", json::array()}});
  EXPECT_EQ(a[0]["error"], "nome de pasta inválido");
}

TEST_F(FileTransferEvent, PushChunksAndOddNumbers) {
  auto a = send(json{{"action", "PUSH_CHUNK"}, {"fileName", "a.txt"}, {"chunkIndex", 0}, {"totalChunks", 2},
                     {"dataBase64", base64Encode("ab")}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (json{{"action", "PUSH_PROGRESS"}, {"chamadoId", kId}, {"fileName", "a.txt"}, {"chunkIndex", 0},
                        {"totalChunks", 2}, {"complete", false}, {"error", ""}}));
  // Fractional numbers are truncated: 1.7 becomes 1 and 2.2 becomes 2. So this is chunk 1 of 2,
  // which completes "ab" plus "cd".
  a = send(json{{"action", "PUSH_CHUNK"}, {"fileName", "a.txt"}, {"chunkIndex", 1.7}, {"totalChunks", 2.2},
                {"dataBase64", base64Encode("cd")}});
  EXPECT_EQ(a[0]["chunkIndex"], 1);
  EXPECT_EQ(a[0]["totalChunks"], 2);
  EXPECT_EQ(a[0]["complete"], true);
  EXPECT_EQ(fs->dataOf(kBase + "\\a.txt"), "abcd");

  // A numeric string is not a number, so nothing is created.
  a = send(json{{"action", "PUSH_CHUNK"}, {"fileName", "b.txt"}, {"chunkIndex", "0"}, {"totalChunks", 1},
                {"dataBase64", base64Encode("x")}});
  EXPECT_EQ(a[0]["error"], "chunkIndex e totalChunks devem ser números");
  EXPECT_FALSE(fs->exists(kBase + "\\b.txt"));

  // Numbers beyond the 64-bit range clamp to its limits: -1e300 gives the minimum and 1e300 the
  // maximum.
  a = send(json{{"action", "PUSH_CHUNK"}, {"fileName", "c.txt"}, {"chunkIndex", -1e300}, {"totalChunks", 1e300},
                {"dataBase64", base64Encode("y")}});
  EXPECT_EQ(a[0]["chunkIndex"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[0]["totalChunks"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(a[0]["complete"], false);
  EXPECT_EQ(a[0]["error"], "");

  // An unknown action and a non-object payload both produce no frame.
  EXPECT_TRUE(send(json{{"action", "DELETE"}, {"path", "C:\\"}}).empty());
  EXPECT_TRUE(send(json::array({1, 2})).empty());
}

TEST_F(FileTransferEvent, PullSendsEveryChunkFromItsOwnTask) {
  std::string data(150000, 'k');
  // Each byte differs from its neighbours, so chunks that arrive out of place or are repeated
  // would fail the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  fs->addFile("C:\\Users\\Ana\\f.bin", data);
  handleFileTransfer(*manager, kId, json{{"action", "PULL"}, {"path", "C:\\Users\\Ana\\f.bin"}, {"fileName", "f.bin"}},
                     *session);
  session->stopAndJoinTasks();
  auto a = answers();
  // 150000 bytes in 65536-byte chunks gives 65536 + 65536 + 18928, that is 3 chunks.
  ASSERT_EQ(a.size(), 3u);
  std::string all;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]["action"], "PULL_CHUNK");
    EXPECT_EQ(a[i]["chamadoId"], kId);
    EXPECT_EQ(a[i]["fileName"], "f.bin");
    EXPECT_EQ(a[i]["chunkIndex"], static_cast<int>(i));
    EXPECT_EQ(a[i]["totalChunks"], 3);
    all += base64Decode(a[i]["dataBase64"].get<std::string>()).value();
  }
  EXPECT_EQ(all, data);
  RunningSha256 h;
  h.update(data);
  // Only the last chunk's hash is compared, and it equals the SHA-256 of the whole file.
  EXPECT_EQ(a[2]["hash"], h.hexSoFar());
}

TEST_F(FileTransferEvent, TheEndOfTheTechniciansSessionEndsPulls) {
  fs->addFile("C:\\Users\\Ana\\f.bin", std::string(10 * 65536, 'z'));
  int reads = 0;
  fs->onRead = [&](const std::string&) {
    // Ending pulls during the second read still lets chunk 1 go out, and the pull stops before
    // chunk 2, so two answers arrive.
    if (++reads == 2) manager->endPulls();  // session:ended arrives while chunk 1 is read
  };
  handleFileTransfer(*manager, kId, json{{"action", "PULL"}, {"path", "C:\\Users\\Ana\\f.bin"}}, *session);
  session->stopAndJoinTasks();
  EXPECT_EQ(answers().size(), 2u);

  // A pull started after that runs whole.
  fs->onRead = nullptr;
  // A fresh session is needed because the old one's tasks were stopped and joined.
  session = std::make_unique<SessionContext>(std::make_shared<SessionWriter>(conn), stop.get_token());
  handleFileTransfer(*manager, kId, json{{"action", "PULL"}, {"path", "C:\\Users\\Ana\\f.bin"}}, *session);
  session->stopAndJoinTasks();
  // 10 times 65536 bytes is exactly 10 chunks, all sent because this pull started after the epoch
  // moved.
  EXPECT_EQ(answers().size(), 10u);
}

}  // namespace
}  // namespace kestrava
