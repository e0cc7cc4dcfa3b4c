/*
 * Drives V2Transfers end to end over a FakeFileSystem, a single-threaded FakeAcks channel and a
 * clock the test moves by hand, so every wait, re-send and retry pause is deterministic. Bench
 * wires the dependencies, records each control message, chunk, console line and pause, and queues
 * started tasks instead of running them; runTasks then runs them in order on the session's stop
 * token. Download tests steer the sender from onChunkSent and the idle hook, while upload tests go
 * through Upload, which calls beginPush or onChunk and drains the tasks after each call.
 * Assertions compare the exact JSON sent and the bytes left at the ".part", the ".part.info"
 * record and the final name.
 */
#include "transfer/v2_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "transfer/fake_file_system.h"

namespace kestrava {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string randomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Single-threaded acks over a fake clock: a wait with nothing queued first lets the test act
// (`idle`), then lets the full limit pass.
class FakeAcks final : public AckChannel {
 public:
  // Holds references to Bench's clock and idle hook, so it must not outlive its Bench, and a test
  // may set `idle` after the channel was made.
  FakeAcks(Clock::time_point& now, std::function<void()>& idle) : now_(now), idle_(idle) {}
  // Refuses once kCapacity acks are queued, returning false; accepted acks come out in the order
  // they were pushed.
  bool push(AckV2 a) override {
    if (q.size() >= kCapacity) return false;
    q.push_back(a);
    return true;
  }
  void cancel() override { cancelled = true; }
  // The hook runs only when nothing is queued and no cancel came, so it can push acks or cancel
  // first; a cancel then wins even over queued acks, and a still-empty queue moves the shared
  // clock forward by the whole limit and reports Timeout, which is how a ten-second wait costs no
  // real time.
  Woke wait(std::chrono::milliseconds limit, AckV2& out) override {
    if (!cancelled && q.empty() && idle_) idle_();
    if (cancelled) return Woke::Cancelled;
    if (q.empty()) {
      now_ += limit;
      return Woke::Timeout;
    }
    out = q.front();
    q.pop_front();
    return Woke::Ack;
  }
  std::deque<AckV2> q;
  bool cancelled = false;

 private:
  Clock::time_point& now_;
  std::function<void()>& idle_;
};

// Only C:\T exists, the folder resolveDestDir gives for an empty destination, so uploads land
// there; download tests add their own source files elsewhere.
std::shared_ptr<FakeFileSystem> transferFolderOnly() {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->addFolder("C:\\T");
  return fs;
}

// One test's whole world; `fs` and `files` are declared before `v2` because V2Deps keeps a
// reference to `files`, and the lambdas below read `now`, `idle` and the vectors through `this`
// when called.
struct Bench {
  std::shared_ptr<FakeFileSystem> fs = transferFolderOnly();
  TransferFiles files{fs};
  // Starts at the clock's epoch and moves only when FakeAcks times out.
  Clock::time_point now{};
  std::function<void()> idle;
  std::vector<json> ctl;
  struct Sent {
    json meta;
    std::string bytes;
    Clock::time_point at;
  };
  std::vector<Sent> chunks;
  std::function<void(const json&)> onChunkSent;
  std::vector<std::string> console;
  // Tasks handed to StartTask wait here until runTasks, so a test can act between a begin and its
  // work.
  std::vector<std::function<void(std::stop_token)>> tasks;
  std::vector<std::chrono::milliseconds> pauses;
  // Points at the newest channel; the engine owns it through its unique_ptr.
  FakeAcks* acks = nullptr;

  // The path rules: sanitizePath accepts only drive paths (at least three characters, ':' second),
  // resolveDestDir maps empty to C:\T and refuses C:\Windows, sanitizeFileName turns '/', '\' and
  // ':' into '_' and gives empty for names of only spaces and underscores, and join puts one
  // backslash between folder and name.
  V2Transfers v2{V2Deps{
      .files = files,
      .paths =
          {
              .sanitizePath = [](const std::string& p) -> Result<std::string> {
                // "rel\x" fails the drive check; this exact text must come back in the begin_resp
                // error.
                if (p.size() < 3 || p[1] != ':') return Error("ACESSO NEGADO: Caminho relativo não permitido");
                return p;
              },
              .resolveDestDir = [](const std::string& d) -> Result<std::string> {
                if (d.empty()) return std::string("C:\\T");
                if (d == "C:\\Windows") return Error("pasta de sistema bloqueada: " + d);
                return d;
              },
              .sanitizeFileName = [](const std::string& n) {
                std::string s = n;
                for (char& c : s)
                  if (c == '/' || c == '\\' || c == ':') c = '_';
                // "   " becomes empty here, so the engine picks its own name ("arquivo_recebido"
                // in AnEmptyFileIsOneEmptyChunk).
                return s.find_first_not_of(" _") == std::string::npos ? std::string() : s;
              },
              .join = [](const std::string& f, const std::string& n) { return f + "\\" + n; },
          },
      .now = [this] { return now; },
      .newAcks = [this] {
        // Each download's new channel replaces `acks`, so hooks always push into the channel of
        // the latest beginPull.
        auto a = std::make_unique<FakeAcks>(now, idle);
        acks = a.get();
        return std::unique_ptr<AckChannel>(std::move(a));
      },
      .sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); },
      .console = [this](const std::string& line) { console.push_back(line); },
  }};

  // Every control message is kept in order and always succeeds.
  SendCtl sendCtl = [this](const json& m) {
    ctl.push_back(m);
    return Status::Ok();
  };
  // The chunk is recorded with the clock at send time before the hook runs, so the hook can push
  // this chunk's ack before the sender next waits.
  SendChunk sendChunk = [this](const json& meta, std::string_view bytes) {
    chunks.push_back({meta, std::string(bytes), now});
    if (onChunkSent) onChunkSent(meta);
    return Status::Ok();
  };
  // Nothing runs inside beginPull or beginPush; the work waits in `tasks` until runTasks.
  StartTask start = [this](std::function<void(std::stop_token)> w) { tasks.push_back(std::move(w)); };

  // The session the tasks run in; a test ends it (the connection dropped) with request_stop.
  std::stop_source session;
  // First in, first out; a task queued by a running task is appended and runs in the same loop,
  // and every task gets the same session token, so one request_stop reaches all of them.
  void runTasks() {
    while (!tasks.empty()) {
      auto w = std::move(tasks.front());
      tasks.erase(tasks.begin());
      w(session.get_token());
    }
  }
  // An empty name lets the engine take it from the path, "f.bin" for C:\d\f.bin in the first
  // download test.
  void pull(const std::string& path, const std::string& t = "t1") {
    v2.beginPull("ID9", t, path, "", sendCtl, sendChunk, start);
  }
  // A file outside the transfer folder, for links planted in it to point to.
  std::string outsideFile(const std::string& name, const std::string& body) {
    fs->addFolder("C:\\Fora");
    fs->addFile("C:\\Fora\\" + name, body);
    return "C:\\Fora\\" + name;
  }
  // A pointer into the node's bytes, so a test can grow, cut or flip the file after "begin"; null
  // when nothing is at the path.
  std::string* data(const std::string& path) {
    FakeFileSystem::Node* n = fs->find(path);
    return n ? &n->data : nullptr;
  }
  // Acknowledges each chunk as good the moment it is sent, using the chunk's own "i".
  void ackAll() {
    onChunkSent = [this](const json& meta) { acks->push({meta["i"].get<std::int64_t>(), true}); };
  }
};

// ---- download ----

TEST(DownloadV2, SendsEveryChunkWithItsHashAndEndsWithTheWholeFileHash) {
  // size: the file's bytes; n: the chunk count announced in begin_resp; lastLen: the length of the
  // final chunk.
  struct Case {
    std::size_t size;
    std::int64_t n;
    std::size_t lastLen;
  };
  // 0 bytes are still one empty chunk, 65536 is exactly one, 65537 spills 1 byte into a second,
  // and 300000 is four full chunks (262144) plus 37856.
  for (const Case c : {Case{0, 1, 0}, Case{65536, 1, 65536}, Case{65537, 2, 1}, Case{300000, 5, 300000 - 4 * 65536}}) {
    Bench b;
    const std::string content = randomBytes(c.size);
    b.fs->addFile("C:\\d\\f.bin", content);
    b.pull("C:\\d\\f.bin");
    b.ackAll();
    b.runTasks();
    SCOPED_TRACE(c.size);
    // Exactly two control messages: begin_resp before any chunk and complete after the last.
    ASSERT_EQ(b.ctl.size(), 2u);
    EXPECT_EQ(b.ctl[0], (json{{"chamadoId", "ID9"}, {"t", "t1"}, {"kind", "begin_resp"}, {"ok", true},
                              {"size", c.size}, {"n", c.n}, {"name", "f.bin"}}));
    ASSERT_EQ(static_cast<std::int64_t>(b.chunks.size()), c.n);
    std::string joined;
    for (std::size_t k = 0; k < b.chunks.size(); ++k) {
      EXPECT_EQ(b.chunks[k].meta["i"], k);
      EXPECT_EQ(b.chunks[k].meta["h"], sha256Hex(b.chunks[k].bytes));
      joined += b.chunks[k].bytes;
    }
    EXPECT_EQ(b.chunks.back().bytes.size(), c.lastLen);
    EXPECT_EQ(joined, content);
    EXPECT_EQ(b.ctl[1], (json{{"chamadoId", "ID9"}, {"t", "t1"}, {"kind", "complete"}, {"ok", true},
                              {"sha256", sha256Hex(content)}, {"size", c.size}, {"name", "f.bin"}}));
    EXPECT_EQ(b.v2.active(), nullptr);
  }
}

// With 20 chunks the window is 8: the first idle sees chunks 0 to 7 sent, ack 0 lets chunk 8 go,
// then a repeated ack 0 and an out-of-range 20 release nothing while ack 5 lets chunk 9 go, and
// the third idle cancels.
TEST(DownloadV2, KeepsEightInFlightAndEachAckLetsExactlyOneMoreGo) {
  Bench b;
  b.fs->addFile("C:\\f", randomBytes(20 * 65536));
  b.pull("C:\\f");
  std::vector<std::size_t> sentAtIdle;
  b.idle = [&] {
    sentAtIdle.push_back(b.chunks.size());
    if (sentAtIdle.size() == 1) b.acks->push({0, true});
    else if (sentAtIdle.size() == 2) {
      b.acks->push({0, true});   // a duplicate counts once
      b.acks->push({20, true});  // "i" equal to "n" is nobody's
      b.acks->push({5, true});
    } else b.v2.cancelActive("");
  };
  b.runTasks();
  // Three idles: one per wait that found the queue empty.
  ASSERT_EQ(sentAtIdle.size(), 3u);
  EXPECT_EQ(sentAtIdle[0], 8u);
  EXPECT_EQ(sentAtIdle[1], 9u);
  EXPECT_EQ(sentAtIdle[2], 10u);
  EXPECT_EQ(b.chunks[8].meta["i"], 8);
  EXPECT_EQ(b.chunks[9].meta["i"], 9);
  // Cancelled: nothing more is said.
  EXPECT_EQ(b.ctl.size(), 1u);
}

// Chunk 3 fails six times in every case, as nacks first and time-outs after; the error names the
// kind of failure that reached the limit, the hash refusal only when all six were nacks, the
// network one when the last was a time-out.
TEST(DownloadV2, NacksAndTimeOutsShareOneCountAndTheSixthAborts) {
  struct Case {
    int nacksFirst;  // then time-outs
    std::string error;
  };
  for (const Case& c : {Case{6, "bloco 3 reprovado 5x no destino (hash)"}, Case{0, "bloco 3 sem confirmação (rede)"},
                        Case{3, "bloco 3 sem confirmação (rede)"}}) {
    SCOPED_TRACE(c.nacksFirst);
    Bench b;
    b.fs->addFile("C:\\f", randomBytes(5 * 65536));
    b.pull("C:\\f");
    int nacks = 0;
    b.onChunkSent = [&](const json& meta) {
      const auto i = meta["i"].get<std::int64_t>();
      if (i != 3) b.acks->push({i, true});
      else if (nacks < c.nacksFirst) {
        ++nacks;
        b.acks->push({3, false});
      }
    };
    b.runTasks();
    int sendsOf3 = 0;
    for (auto& s : b.chunks) sendsOf3 += s.meta["i"] == 3;
    EXPECT_EQ(sendsOf3, 6);  // the first send and five re-sends
    ASSERT_EQ(b.ctl.size(), 2u);
    EXPECT_EQ(b.ctl[1], (json{{"chamadoId", "ID9"}, {"t", "t1"}, {"kind", "error"}, {"error", c.error}}));
    EXPECT_EQ(b.console.back(), "[pull] ABORTADO: " + c.error + "\n");
    EXPECT_EQ(b.v2.active(), nullptr);
  }
}

// One 100-byte chunk never acknowledged: sent once, re-sent after each of five time-outs, then
// aborted on the sixth, six sends in all.
TEST(DownloadV2, ReSendsAnUnacknowledgedChunkAfterTenSeconds) {
  Bench b;
  b.fs->addFile("C:\\f", randomBytes(100));
  b.pull("C:\\f");
  b.runTasks();
  ASSERT_EQ(b.chunks.size(), 6u);
  for (std::size_t k = 1; k < b.chunks.size(); ++k) {
    // Each gap is the waits' sum on the FakeAcks clock: at least ten seconds, and under a quarter
    // second more.
    const auto gap = b.chunks[k].at - b.chunks[k - 1].at;
    EXPECT_GE(gap, 10s);
    EXPECT_LT(gap, 10s + 250ms);
  }
  // The first time-out is logged before any re-send, with retries=0.
  EXPECT_EQ(b.console.front(), "[pull] timeout do bloco 0 (retries=0)\n");
}

// The size is fixed by "begin": bytes added later are not sent, a shrink fails the read of a
// chunk, and a changed byte makes a nacked chunk's re-send differ from its first send.
TEST(DownloadV2, NeverSendsMoreThanAnnouncedAndAbortsWhenTheSourceShrinksOrChanges) {
  {  // grows after "begin": the announced bytes only
    Bench b;
    const std::string content = randomBytes(70000);
    b.fs->addFile("C:\\log", content);
    b.pull("C:\\log");
    *b.data("C:\\log") += randomBytes(90000, 3);
    b.ackAll();
    b.runTasks();
    ASSERT_EQ(b.chunks.size(), 2u);
    // 70000 bytes are two chunks; the second carries the 4464 bytes past 65536, none of the 90000
    // appended.
    EXPECT_EQ(b.chunks[1].bytes.size(), 70000u - 65536u);
    EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(content));
  }
  {  // shrinks
    Bench b;
    b.fs->addFile("C:\\f", randomBytes(200000));
    b.pull("C:\\f");
    b.data("C:\\f")->resize(100000);
    b.ackAll();
    b.runTasks();
    EXPECT_EQ(b.ctl.back()["error"], "envio: o arquivo diminuiu durante o envio");
  }
  {  // changes under a chunk that must be sent again
    Bench b;
    b.fs->addFile("C:\\f", randomBytes(1000));
    b.pull("C:\\f");
    // Every send flips byte 10 and nacks chunk 0, so the re-send reads bytes other than the first
    // time.
    b.onChunkSent = [&](const json&) {
      (*b.data("C:\\f"))[10] ^= 1;
      b.acks->push({0, false});
    };
    b.runTasks();
    EXPECT_EQ(b.ctl.back()["error"], "reenvio: o arquivo mudou durante o envio");
  }
}

// Each case runs `write` right after chunk 3, the last, goes out; the final hash is checked
// against the bytes sent, and only a written file is read a second time.
TEST(DownloadV2, TheFinalHashIsOfTheBytesSentAndTheFileIsReadAgainOnlyWhenItWasWritten) {
  // The file as "begin" found it is 3 chunks and a bit; `write` runs once the last chunk went out.
  struct Case {
    const char* what;
    std::function<void(std::string&)> write;
    std::string error;  // empty: "complete" with the hash of the bytes sent
    bool readAgain;
  };
  const std::string content = randomBytes(3 * 65536 + 10);
  const std::vector<Case> cases = {
      {"untouched", nullptr, "", false},
      {"grown, the announced bytes the same", [](std::string& d) { d += "more"; }, "", true},
      {"rewritten, same size", [](std::string& d) { d[70000] ^= 1; }, "o arquivo mudou durante o envio", true},
      {"cut short", [](std::string& d) { d.resize(1000); }, "hash final: o arquivo diminuiu durante o envio", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.fs->addFile("C:\\f", content);
    int reads = 0;
    // Counts reads of the source; four chunk reads are the first pass, so more than four means a
    // second pass for the final hash.
    b.fs->onRead = [&](const std::string&) { ++reads; };
    b.pull("C:\\f");
    b.onChunkSent = [&](const json& meta) {
      const auto i = meta["i"].get<std::int64_t>();
      // Changes the file after every chunk was read, so only the final check can see it.
      if (i == 3 && c.write) c.write(*b.data("C:\\f"));
      b.acks->push({i, true});
    };
    b.runTasks();
    std::string received;
    for (auto& s : b.chunks) received += s.bytes;
    EXPECT_EQ(received, content);
    if (c.error.empty()) {
      ASSERT_EQ(b.ctl.back()["kind"], "complete");
      EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(content));
    } else {
      ASSERT_EQ(b.ctl.back()["kind"], "error");
      EXPECT_EQ(b.ctl.back()["error"], c.error);
    }
    EXPECT_EQ(reads > 4, c.readAgain) << reads << " reads";
  }
}

// The session stops as chunk 9 goes out with acks flowing, or as chunk 7, the window's last, goes
// out with none; either way the sender ends at its next wake with no message after begin_resp and
// clears the active transfer.
TEST(DownloadV2, TheSessionsEndStopsItAtTheNextWakeWithoutAMessage) {
  for (const bool acking : {true, false}) {
    SCOPED_TRACE(acking ? "acks flowing" : "waiting for acks");
    Bench b;
    b.fs->addFile("C:\\f", randomBytes(30 * 65536));
    b.pull("C:\\f");
    b.onChunkSent = [&](const json& meta) {
      const auto i = meta["i"].get<std::int64_t>();
      // With acks flowing, chunk 9's ack is still queued after the stop, yet no tenth chunk
      // follows.
      if (i == (acking ? 9 : 7)) b.session.request_stop();
      if (acking) b.acks->push({i, true});
    };
    b.runTasks();
    EXPECT_EQ(b.chunks.size(), acking ? 10u : 8u);
    EXPECT_EQ(b.ctl.back()["kind"], "begin_resp");
    EXPECT_EQ(b.v2.active(), nullptr);
  }
}

// C:\dev exists as a device in every case; each refusal is one begin_resp with ok false, no task
// queued and nothing active.
TEST(DownloadV2, RefusesWhatIsNotAReadableDiskFile) {
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"rel\\x", "ACESSO NEGADO: Caminho relativo não permitido"},
                        Case{"C:\\missing", "Não foi possível abrir: open C:\\missing: not found"},
                        Case{"C:\\dev", "O alvo não é um arquivo"}}) {
    Bench b;
    b.fs->addDevice("C:\\dev");
    b.pull(c.path);
    ASSERT_EQ(b.ctl.size(), 1u);
    EXPECT_EQ(b.ctl[0], (json{{"chamadoId", "ID9"}, {"t", "t1"}, {"kind", "begin_resp"}, {"ok", false},
                              {"error", c.error}}));
    EXPECT_TRUE(b.tasks.empty());
    EXPECT_EQ(b.v2.active(), nullptr);
  }
}

// A cancel for "other" leaves the download running; acks for "other" are dropped and acks with
// empty "t" apply, so each chunk is acknowledged once and nothing is re-sent.
TEST(DownloadV2, AcksAndCancelsNamingAnotherTransferAreIgnored) {
  Bench b;
  b.fs->addFile("C:\\f", randomBytes(3 * 65536));
  b.pull("C:\\f");
  b.v2.cancelActive("other");
  ASSERT_NE(b.v2.active(), nullptr);
  b.onChunkSent = [&](const json& meta) {
    b.v2.onAck("other", meta["i"].get<std::int64_t>(), true);  // not for us
    b.v2.onAck("", meta["i"].get<std::int64_t>(), true);       // no "t": the running one
  };
  b.runTasks();
  EXPECT_EQ(b.chunks.size(), 3u);  // no re-send: each chunk acked exactly once
  EXPECT_EQ(b.ctl.back()["kind"], "complete");
}

// endDownload before the task runs leaves the task nothing to send; an upload named "u1" stays
// active through endDownload.
TEST(DownloadV2, TheTechnicianLeavingEndsADownloadButNotAnUpload) {
  Bench b;
  b.fs->addFile("C:\\f", randomBytes(10));
  b.pull("C:\\f");
  b.v2.endDownload();
  b.runTasks();
  EXPECT_EQ(b.ctl.size(), 1u);
  EXPECT_EQ(b.v2.active(), nullptr);

  b.v2.beginPush("ID9", "u1", "a.txt", 3, "k", "", b.sendCtl, b.start);
  b.v2.endDownload();
  ASSERT_NE(b.v2.active(), nullptr);
  EXPECT_EQ(b.v2.active()->ID, "u1");
}

// Begin "b" replaces "a" before either task runs; "a" gets only its begin_resp and "b" runs to
// completion.
TEST(DownloadV2, ASecondBeginStopsTheFirstSilently) {
  Bench b;
  b.fs->addFile("C:\\f", randomBytes(10));
  b.pull("C:\\f", "a");
  b.pull("C:\\f", "b");
  b.ackAll();
  b.runTasks();
  std::vector<std::string> ids;
  for (auto& m : b.ctl) ids.push_back(m["t"].get<std::string>() + ":" + m["kind"].get<std::string>());
  EXPECT_THAT(ids, testing::ElementsAre("a:begin_resp", "b:begin_resp", "b:complete"));
}

// ---- upload ----

struct Upload {
  // begin and chunk drain the task queue at once, so a begin_resp or an ack is already in `ctl`
  // when they return.
  Bench& b;
  std::string t = "u1";
  void begin(const std::string& name, std::int64_t size, const std::string& h1, const std::string& dir = "") {
    b.v2.beginPush("ID9", t, name, size, h1, dir, b.sendCtl, b.start);
    b.runTasks();
  }
  // h "*" sends the real hash of `bytes`; any other value is sent as given.
  void chunk(std::int64_t i, std::int64_t n, const std::string& bytes, std::string h = "*") {
    // Positional: transfer id, the flag, index, count, hash.
    ChunkMetaV2 m{t, true, i, n, h == "*" ? sha256Hex(bytes) : h};
    b.v2.onChunk(m, bytes, b.sendCtl, b.start);
    b.runTasks();
  }
  // n comes from chunkTotalV2; chunk i is the kChunkV2 slice from i*kChunkV2, substr clipping the
  // last, and `from` skips chunks a resume already holds.
  void sendAll(const std::string& content, std::int64_t from = 0) {
    const std::int64_t n = chunkTotalV2(static_cast<std::int64_t>(content.size()));
    for (std::int64_t i = from; i < n; ++i) chunk(i, n, content.substr(static_cast<std::size_t>(i * kChunkV2), kChunkV2));
  }
};

// 300000 bytes make n 5; "begin" writes the compact JSON record beside the ".part", chunks 0 to 3
// leave "older" untouched, and chunk 4 brings its ack, then complete via rename, with the ".part"
// and record gone.
TEST(UploadV2, WritesInOrderAcksEachChunkAndPromotesOverAnOlderFile) {
  Bench b;
  Upload u{b};
  const std::string content = randomBytes(300000);
  b.fs->addFile("C:\\T\\a.bin", "older");
  u.begin("a.bin", 300000, "key");
  ASSERT_EQ(b.ctl.size(), 1u);
  EXPECT_EQ(b.ctl[0], (json{{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "begin_resp"}, {"ok", true}, {"resumeFrom", 0},
                            {"name", "a.bin"}, {"size", 300000}, {"n", 5}, {"destDir", "C:\\T"}}));
  // The record holds name, size and h1, the fields a later begin compares before resuming.
  EXPECT_EQ(*b.data("C:\\T\\a.bin.part.info"), R"({"name":"a.bin","size":300000,"h1":"key"})");
  for (int i = 0; i < 4; ++i) u.chunk(i, 5, content.substr(static_cast<std::size_t>(i) * 65536, 65536));
  EXPECT_EQ(*b.data("C:\\T\\a.bin"), "older");  // nothing at the final name before the end
  u.chunk(4, 5, content.substr(4 * 65536));
  ASSERT_EQ(b.ctl.size(), 7u);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(b.ctl[1 + k], (json{{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "ack"}, {"i", k}, {"ok", true}}));
  EXPECT_EQ(b.ctl[6], (json{{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "complete"}, {"ok", true},
                            {"sha256", sha256Hex(content)}, {"size", 300000}, {"name", "a.bin"},
                            {"path", "C:\\T\\a.bin"}, {"via", "rename"}}));
  EXPECT_EQ(*b.data("C:\\T\\a.bin"), content);
  EXPECT_EQ(b.data("C:\\T\\a.bin.part"), nullptr);
  EXPECT_EQ(b.data("C:\\T\\a.bin.part.info"), nullptr);
  EXPECT_EQ(b.v2.active(), nullptr);
}

// "   " sanitizes to empty, so the fallback name is used; size 0 still announces one chunk, and
// one empty chunk completes with the empty input's hash.
TEST(UploadV2, AnEmptyFileIsOneEmptyChunk) {
  Bench b;
  Upload u{b};
  u.begin("   ", 0, "");
  EXPECT_EQ(b.ctl[0]["n"], 1);
  EXPECT_EQ(b.ctl[0]["name"], "arquivo_recebido");
  u.chunk(0, 1, "");
  EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(""));
  EXPECT_EQ(*b.data("C:\\T\\arquivo_recebido"), "");
}

// Resumes only with a matching record (name, size and h1 compared exactly, h1 non-empty) and a
// ".part" of one or more whole chunks that can be reopened; otherwise it starts from 0.
TEST(UploadV2, ResumesOnlyWhenEveryConditionHolds) {
  const std::string content = randomBytes(300000);
  const std::string goodRecord = R"({"name":"a.bin","size":300000,"h1":"key"})";
  struct Case {
    const char* what;
    std::size_t partLen;
    std::string record;  // empty: none
    std::string h1;
    bool refuseReopen;
    std::int64_t resumeFrom;
  };
  const Case cases[] = {
      {"all hold", 4 * 65536, goodRecord, "key", false, 4},
      {"h1 empty", 4 * 65536, R"({"name":"a.bin","size":300000,"h1":""})", "", false, 0},
      {"h1 differs", 4 * 65536, goodRecord, "Key", false, 0},
      {"name differs", 4 * 65536, R"({"name":"A.bin","size":300000,"h1":"key"})", "key", false, 0},
      {"size differs", 4 * 65536, R"({"name":"a.bin","size":300001,"h1":"key"})", "key", false, 0},
      {"no record", 4 * 65536, "", "key", false, 0},
      {"record unreadable", 4 * 65536, R"({"name":"a.bin","size":"300000","h1":"key"})", "key", false, 0},
      {"part not a whole number of chunks", 100000, goodRecord, "key", false, 0},
      {"part empty", 0, goodRecord, "key", false, 0},
      {"part has a second link", 4 * 65536, goodRecord, "key", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Upload u{b};
    b.fs->addFile("C:\\T\\a.bin.part", content.substr(0, c.partLen));
    if (!c.record.empty()) b.fs->addFile("C:\\T\\a.bin.part.info", c.record);
    if (c.refuseReopen) b.fs->find("C:\\T\\a.bin.part")->links = 2;  // a hard link to elsewhere
    u.begin("a.bin", 300000, c.h1);
    ASSERT_EQ(b.ctl.size(), 1u);
    EXPECT_EQ(b.ctl[0]["resumeFrom"], c.resumeFrom);
    // The ".part" is cut to exactly the resumed chunks: 262144 bytes when resuming at 4, empty
    // otherwise.
    EXPECT_EQ(b.data("C:\\T\\a.bin.part")->size(), static_cast<std::size_t>(c.resumeFrom * kChunkV2));
    u.sendAll(content, c.resumeFrom);
    // The final hash covers the ".part"'s kept chunks too, so they are hashed before new ones
    // arrive.
    EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(content));  // resumed bytes included
    EXPECT_EQ(*b.data("C:\\T\\a.bin"), content);
  }
  {  // a part as big as the file is no half-finished upload
    Bench b;
    Upload u{b};
    b.fs->addFile("C:\\T\\a.bin.part", content);
    b.fs->addFile("C:\\T\\a.bin.part.info", goodRecord);
    u.begin("a.bin", 300000, "key");
    EXPECT_EQ(b.ctl[0]["resumeFrom"], 0);
  }
}

// After chunks 0 and 1, chunk 2 is due; each refused or repeated chunk is answered, and the
// ".part" stays as it was.
TEST(UploadV2, RefusesBadHashesAndOrderAndAcknowledgesDuplicates) {
  Bench b;
  Upload u{b};
  const std::string content = randomBytes(4 * 65536);
  u.begin("a.bin", 4 * 65536, "");
  u.chunk(0, 4, content.substr(0, 65536));
  u.chunk(1, 4, content.substr(65536, 65536));
  const std::string before = *b.data("C:\\T\\a.bin.part");
  struct Case {
    std::int64_t i, n;
    std::string bytes, h;
    json tail;
  };
  // The same digest in uppercase hex; the third case shows the comparison is exact, so it is
  // refused as "hash".
  std::string upper = sha256Hex(content.substr(2 * 65536, 65536));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {3, 4, content.substr(3 * 65536, 65536), "*", {{"ok", false}, {"reason", "ordem"}}},
      {2, 5, content.substr(2 * 65536, 65536), "*", {{"ok", false}, {"reason", "ordem"}}},
      {2, 4, content.substr(2 * 65536, 65536), upper, {{"ok", false}, {"reason", "hash"}}},
      {1, 4, content.substr(65536, 65536), "*", {{"ok", true}}},
  };
  for (const Case& c : cases) {
    u.chunk(c.i, c.n, c.bytes, c.h);
    json want = {{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "ack"}, {"i", c.i}};
    want.update(c.tail);
    EXPECT_EQ(b.ctl.back(), want);
    EXPECT_EQ(*b.data("C:\\T\\a.bin.part"), before);
  }
  const auto answers = b.ctl.size();
  // Chunks for another transfer, or with empty "t" and the flag false, get no answer at all.
  b.v2.onChunk(ChunkMetaV2{"other", true, 2, 4, ""}, "x", b.sendCtl, b.start);
  b.v2.onChunk(ChunkMetaV2{"", false, 2, 4, ""}, "x", b.sendCtl, b.start);
  EXPECT_EQ(b.ctl.size(), answers);
}

// 70000 bytes announced, 65536 + 10 = 65546 arrive in the two announced chunks: the last chunk is
// acknowledged, then the size error, and the ".part", the record and the final name are all
// absent.
TEST(UploadV2, AShortTotalRemovesThePartAndTheRecord) {
  Bench b;
  Upload u{b};
  u.begin("a.bin", 70000, "k");
  u.chunk(0, 2, randomBytes(65536));
  u.chunk(1, 2, randomBytes(10));
  EXPECT_EQ(b.ctl.back()["error"], "tamanho divergente (recebido 65546 de 70000)");
  EXPECT_EQ(b.ctl[b.ctl.size() - 2]["kind"], "ack");  // the last ack first
  EXPECT_EQ(b.data("C:\\T\\a.bin.part"), nullptr);
  EXPECT_EQ(b.data("C:\\T\\a.bin.part.info"), nullptr);
  EXPECT_EQ(b.data("C:\\T\\a.bin"), nullptr);
}

// A fault either before "begin" (the record) or after it; every error leaves the transfer
// inactive, no ".part.info.tmp" behind, and the ".part" and record kept for another try where the
// case says so.
TEST(UploadV2, FileFaultsPromoteNothingAndLoseNothing) {
  const std::string content = randomBytes(3 * 65536);
  constexpr const char* kBusy = "O arquivo já está sendo usado por outro processo.";
  struct Case {
    const char* what;
    bool atBegin;  // else once the upload has begun (the record written)
    std::function<void(FakeFileSystem&)> fault;
    std::string error;  // empty: completes
    std::string via;
    std::size_t partLeft;  // bytes left in the ".part" (npos: no ".part")
    bool olderKept;        // the older file at the final name, on an error
    bool recordKept;
  };
  // Lets `more` further bytes be written counting from when the fault is installed.
  auto budget = [](std::size_t more) {
    return [more](FakeFileSystem& f) { f.writeBudget = f.bytesWritten + more; };
  };
  const Case cases[] = {
      {"write fails", false, budget(65536), "gravação: write: disk full", "", 65536, true, true},
      {"close fails", false, [](auto& f) { f.failClose = "falha ao fechar"; }, "gravação: falha ao fechar", "",
       3 * 65536, true, true},
      {"renames fail, copy works", false, [](auto& f) { f.renameFailures = 6; }, "", "copia", std::string::npos,
       false, false},
      {"five renames fail", false, [](auto& f) { f.renameFailures = 5; }, "", "rename", std::string::npos, false,
       false},
      {"renames fail, the copy's write fails", false,
       [&](FakeFileSystem& f) {
         f.renameFailures = 6;
         budget(3 * 65536)(f);
       },
       std::string("promoção do arquivo: ") + kBusy, "", 3 * 65536, false, true},
      {"renames fail, the copy's flush fails", false,
       [](auto& f) {
         f.renameFailures = 6;
         f.failFlush = "flush: E/S";
       },
       std::string("promoção do arquivo: ") + kBusy, "", 3 * 65536, false, true},
      {"renames fail, the part cannot be read", false,
       [](auto& f) {
         f.renameFailures = 6;
         f.failRead = "read: E/S";
       },
       std::string("promoção do arquivo: ") + kBusy, "", 3 * 65536, false, true},
      {"record cannot be flushed", true, [](auto& f) { f.failFlush = "flush: E/S"; }, "", "rename",
       std::string::npos, false, false},
      {"record cannot be renamed", true, [](auto& f) { f.renameFailures = 1; }, "", "rename", std::string::npos,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Upload u{b};
    b.fs->addFile("C:\\T\\a.bin", "older");
    if (c.atBegin) c.fault(*b.fs);
    u.begin("a.bin", 3 * 65536, "k");
    if (!c.atBegin) c.fault(*b.fs);
    u.sendAll(content);
    const json& last = b.ctl.back();
    if (c.error.empty()) {
      EXPECT_EQ(last["kind"], "complete");
      EXPECT_EQ(last["via"], c.via);
      EXPECT_EQ(*b.data("C:\\T\\a.bin"), content);
    } else {
      EXPECT_EQ(last, (json{{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "error"}, {"error", c.error}}));
      // A failed copy leaves no half file; before it, the older file is intact.
      if (c.olderKept) EXPECT_EQ(*b.data("C:\\T\\a.bin"), "older");
      else EXPECT_EQ(b.data("C:\\T\\a.bin"), nullptr);
    }
    EXPECT_EQ(b.data("C:\\T\\a.bin.part.info") != nullptr, c.recordKept);
    if (c.recordKept) {
      EXPECT_EQ(*b.data("C:\\T\\a.bin.part.info"), R"({"name":"a.bin","size":196608,"h1":"k"})");
    }
    EXPECT_FALSE(b.fs->exists("C:\\T\\a.bin.part.info.tmp"));
    if (c.partLeft == std::string::npos) {
      EXPECT_EQ(b.data("C:\\T\\a.bin.part"), nullptr);
    } else {
      ASSERT_NE(b.data("C:\\T\\a.bin.part"), nullptr);
      EXPECT_EQ(*b.data("C:\\T\\a.bin.part"), content.substr(0, c.partLeft));
    }
    EXPECT_EQ(b.v2.active(), nullptr);
  }
}

// With every rename failing, the copy writes into an existing target only when it is a plain,
// singly linked file; otherwise the upload errors, the ".part" stays, and the outside file keeps
// its bytes.
TEST(UploadV2, TheCopyWritesIntoAHeldTargetOnlyWhenItIsAPlainFileOfTheFolder) {
  const std::string content = randomBytes(65536 + 5);
  struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> plant;
    bool copied;
  };
  const Case cases[] = {
      {"plain file", [](auto&) {}, true},
      {"second hard link", [](FakeFileSystem& f) { f.find("C:\\T\\a.bin")->links = 2; }, false},
      {"symbolic link out of the folder",
       [](FakeFileSystem& f) {
         f.nodes.erase(FakeFileSystem::key("C:\\T\\a.bin"));
         f.addLink("C:\\T\\a.bin", "C:\\Fora\\segredo.txt");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Upload u{b};
    b.outsideFile("segredo.txt", "segredo");
    b.fs->addFile("C:\\T\\a.bin", "older");
    c.plant(*b.fs);
    u.begin("a.bin", static_cast<std::int64_t>(content.size()), "k");
    // Set after "begin", so only the promotion's renames fail.
    b.fs->renameFailures = 6;
    u.sendAll(content);
    EXPECT_EQ(*b.data("C:\\Fora\\segredo.txt"), "segredo");
    if (c.copied) {
      EXPECT_EQ(b.ctl.back()["via"], "copia");
      EXPECT_EQ(*b.data("C:\\T\\a.bin"), content);
      EXPECT_EQ(b.data("C:\\T\\a.bin.part"), nullptr);
    } else {
      EXPECT_EQ(b.ctl.back()["kind"], "error");
      EXPECT_EQ(*b.data("C:\\T\\a.bin.part"), content);  // kept for another try
    }
  }
}

// Links planted at any of the four names are replaced, never written through: nothing resumes, the
// outside file keeps "segredo", and the final name ends as a plain file.
TEST(UploadV2, LinksPlantedAtThePartTheRecordAndTheFinalNameAreReplacedNotFollowed) {
  struct Case {
    const char* what;
    std::vector<std::string> linked;  // names in the folder made links to the outside file
    bool tooLong;                     // the upload ends with a size mismatch (both removed)
  };
  const Case cases[] = {
      {"part", {"a.bin.part"}, false},
      {"record", {"a.bin.part.info"}, false},
      {"final name", {"a.bin"}, false},
      {"record's temporary name", {"a.bin.part.info.tmp"}, false},
      {"all of them", {"a.bin", "a.bin.part", "a.bin.part.info", "a.bin.part.info.tmp"}, false},
      {"part and record, size mismatch", {"a.bin.part", "a.bin.part.info"}, true},
  };
  const std::string content = randomBytes(2 * 65536 + 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Upload u{b};
    b.outsideFile("segredo.txt", "segredo");
    for (const std::string& name : c.linked) b.fs->addLink("C:\\T\\" + name, "C:\\Fora\\segredo.txt");
    // One byte more than is sent forces the size error, which removes the linked ".part" and
    // record without touching their target.
    u.begin("a.bin", static_cast<std::int64_t>(content.size()) + (c.tooLong ? 1 : 0), "k");
    EXPECT_EQ(b.ctl[0]["resumeFrom"], 0);
    u.sendAll(content);
    ASSERT_NE(b.data("C:\\Fora\\segredo.txt"), nullptr);
    EXPECT_EQ(*b.data("C:\\Fora\\segredo.txt"), "segredo");
    if (c.tooLong) {
      EXPECT_EQ(b.ctl.back()["kind"], "error");
      EXPECT_FALSE(b.fs->exists("C:\\T\\a.bin.part"));
      EXPECT_FALSE(b.fs->exists("C:\\T\\a.bin.part.info"));
    } else {
      EXPECT_EQ(b.ctl.back()["kind"], "complete");
      EXPECT_EQ(*b.data("C:\\T\\a.bin"), content);
      EXPECT_TRUE(b.fs->find("C:\\T\\a.bin")->target.empty());
    }
  }
}

// A linked ".part" with a matching record and one whole chunk behind it still restarts from 0, and
// the target is never written.
TEST(UploadV2, ResumingNeverWritesThroughALinkedPart) {
  const std::string content = randomBytes(3 * 65536);
  Bench b;
  Upload u{b};
  b.outsideFile("alvo.bin", content.substr(0, 65536));
  b.fs->addLink("C:\\T\\a.bin.part", "C:\\Fora\\alvo.bin");
  b.fs->addFile("C:\\T\\a.bin.part.info", R"({"name":"a.bin","size":196608,"h1":"k"})");
  u.begin("a.bin", 3 * 65536, "k");
  EXPECT_EQ(b.ctl[0]["resumeFrom"], 0);
  u.sendAll(content);
  EXPECT_EQ(*b.data("C:\\Fora\\alvo.bin"), content.substr(0, 65536));
  EXPECT_EQ(*b.data("C:\\T\\a.bin"), content);
}

// The record reached through a link still allows the resume at 1; at the end the link is removed
// while its target keeps the record's text.
TEST(UploadV2, ARecordThatIsALinkIsRemovedWithoutWhatItPointsTo) {
  const std::string content = randomBytes(3 * 65536);
  const std::string record = R"({"name":"a.bin","size":196608,"h1":"k"})";
  Bench b;
  Upload u{b};
  b.outsideFile("registro.txt", record);
  b.fs->addLink("C:\\T\\a.bin.part.info", "C:\\Fora\\registro.txt");
  b.fs->addFile("C:\\T\\a.bin.part", content.substr(0, 65536));
  u.begin("a.bin", 3 * 65536, "k");
  EXPECT_EQ(b.ctl[0]["resumeFrom"], 1);
  u.sendAll(content, 1);
  EXPECT_EQ(b.ctl.back()["kind"], "complete");
  EXPECT_EQ(*b.data("C:\\T\\a.bin"), content);
  EXPECT_FALSE(b.fs->exists("C:\\T\\a.bin.part.info"));
  ASSERT_NE(b.data("C:\\Fora\\registro.txt"), nullptr);
  EXPECT_EQ(*b.data("C:\\Fora\\registro.txt"), record);
}

// Six failed renames pause 60 ms times the attempt number after each, the last too; the copy then
// fails on read, so the source stays and the destination is never made.
TEST(UploadV2, RenameRetriesPauseLongerEachTime) {
  Bench b;
  b.fs->addFile("C:\\T\\p", "x");
  b.fs->renameFailures = 6;
  b.fs->failRead = "read: E/S";
  auto r = b.v2.promotePart("C:\\T\\p", "C:\\T\\q", "C:\\T");
  ASSERT_FALSE(r);
  EXPECT_EQ(b.fs->renames, 6);
  EXPECT_THAT(b.pauses, testing::ElementsAre(60ms, 120ms, 180ms, 240ms, 300ms, 360ms));
  EXPECT_EQ(*b.data("C:\\T\\p"), "x");
  EXPECT_FALSE(b.fs->exists("C:\\T\\q"));
}

// -1, one past kMaxSizeV2 and the largest int64 are refused with one message, the running download
// staying active; kMaxSizeV2 itself is accepted.
TEST(UploadV2, SizesOutsideZeroToTwoToThe53AreRefusedAndTheRunningTransferStays) {
  for (const std::int64_t size : {std::int64_t{-1}, kMaxSizeV2 + 1, std::numeric_limits<std::int64_t>::max()}) {
    Bench b;
    b.fs->addFile("C:\\f", randomBytes(10));
    b.pull("C:\\f");
    b.v2.beginPush("ID9", "u1", "a", size, "", "", b.sendCtl, b.start);
    EXPECT_EQ(b.ctl.back()["error"], "tamanho de arquivo inválido");
    ASSERT_NE(b.v2.active(), nullptr);
    EXPECT_EQ(b.v2.active()->ID, "t1");
  }
  Bench b;
  b.v2.beginPush("ID9", "u1", "a", kMaxSizeV2, "", "", b.sendCtl, b.start);
  EXPECT_EQ(b.ctl.back()["ok"], true);
}

// Reserved names get a leading "_" whatever their case or extension; trailing dots and spaces go
// first ("aux. . " becomes "_aux"), "com10" and "console.txt" are not reserved, and "..." empties
// out to the fallback name.
TEST(UploadV2, DeviceNamesAreStoredAsOrdinaryFiles) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"nul.txt", "_nul.txt"}, Case{"COM1", "_COM1"}, Case{"lpt9.tar.gz", "_lpt9.tar.gz"},
                        Case{"Con .log", "_Con .log"}, Case{"conout$", "_conout$"}, Case{"aux. . ", "_aux"},
                        Case{"report. ", "report"}, Case{"com10", "com10"}, Case{"console.txt", "console.txt"},
                        Case{"...", "arquivo_recebido"}}) {
    Bench b;
    Upload u{b};
    u.begin(c.in, 1, "");
    EXPECT_EQ(b.ctl[0]["name"], c.out) << c.in;
    u.chunk(0, 1, "z");
    EXPECT_EQ(b.ctl.back()["path"], "C:\\T\\" + c.out);
  }
}

// Cancel clears the active upload but keeps ".part" and record; a late chunk gets no answer, and a
// second begin resumes at 1 with the final hash over all three chunks.
TEST(UploadV2, CancelKeepsThePartForALaterResume) {
  Bench b;
  Upload u{b};
  const std::string content = randomBytes(3 * 65536);
  u.begin("a.bin", 3 * 65536, "k");
  u.chunk(0, 3, content.substr(0, 65536));
  b.v2.cancelActive("u1");
  EXPECT_EQ(b.v2.active(), nullptr);
  u.chunk(1, 3, content.substr(65536, 65536));  // nobody is listening
  EXPECT_EQ(b.ctl.back()["i"], 0);
  u.begin("a.bin", 3 * 65536, "k");
  EXPECT_EQ(b.ctl.back()["resumeFrom"], 1);
  u.sendAll(content, 1);
  EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(content));
}

// The refused folder is answered with an error, and the download queued before it still completes.
TEST(UploadV2, ARefusedFolderLeavesTheRunningDownloadAlone) {
  Bench b;
  b.fs->addFile("C:\\f", randomBytes(10));
  b.pull("C:\\f");
  b.v2.beginPush("ID9", "u1", "a", 5, "", "C:\\Windows", b.sendCtl, b.start);
  EXPECT_EQ(b.ctl.back()["error"], "pasta de sistema bloqueada: C:\\Windows");
  b.ackAll();
  b.runTasks();
  EXPECT_EQ(b.ctl.back()["kind"], "complete");
}

}  // namespace
}  // namespace kestrava
