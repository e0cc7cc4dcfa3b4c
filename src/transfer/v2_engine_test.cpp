#include "transfer/v2_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "transfer/fake_transfer_files.h"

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
  FakeAcks(Clock::time_point& now, std::function<void()>& idle) : now_(now), idle_(idle) {}
  bool push(AckV2 a) override {
    if (q.size() >= kCapacity) return false;
    q.push_back(a);
    return true;
  }
  void cancel() override { cancelled = true; }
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

struct Bench {
  FakeTransferFiles files;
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
  std::vector<std::function<void(std::stop_token)>> tasks;
  std::vector<std::chrono::milliseconds> pauses;
  FakeAcks* acks = nullptr;

  V2Transfers v2{V2Deps{
      .files = files,
      .paths =
          {
              .sanitizePath = [](const std::string& p) -> Result<std::string> {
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
                return s.find_first_not_of(" _") == std::string::npos ? std::string() : s;
              },
              .join = [](const std::string& f, const std::string& n) { return f + "\\" + n; },
          },
      .now = [this] { return now; },
      .newAcks = [this] {
        auto a = std::make_unique<FakeAcks>(now, idle);
        acks = a.get();
        return std::unique_ptr<AckChannel>(std::move(a));
      },
      .sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); },
      .console = [this](const std::string& line) { console.push_back(line); },
  }};

  SendCtl sendCtl = [this](const json& m) {
    ctl.push_back(m);
    return Status::Ok();
  };
  SendChunk sendChunk = [this](const json& meta, std::string_view bytes) {
    chunks.push_back({meta, std::string(bytes), now});
    if (onChunkSent) onChunkSent(meta);
    return Status::Ok();
  };
  StartTask start = [this](std::function<void(std::stop_token)> w) { tasks.push_back(std::move(w)); };

  void runTasks() {
    while (!tasks.empty()) {
      auto w = std::move(tasks.front());
      tasks.erase(tasks.begin());
      std::stop_source s;
      w(s.get_token());
    }
  }
  void pull(const std::string& path, const std::string& t = "t1") {
    v2.beginPull("ID9", t, path, "", sendCtl, sendChunk, start);
  }
  void ackAll() {
    onChunkSent = [this](const json& meta) { acks->push({meta["i"].get<std::int64_t>(), true}); };
  }
};

// ---- download ----

TEST(DownloadV2, SendsEveryChunkWithItsHashAndEndsWithTheWholeFileHash) {
  struct Case {
    std::size_t size;
    std::int64_t n;
    std::size_t lastLen;
  };
  for (const Case c : {Case{0, 1, 0}, Case{65536, 1, 65536}, Case{65537, 2, 1}, Case{300000, 5, 300000 - 4 * 65536}}) {
    Bench b;
    const std::string content = randomBytes(c.size);
    b.files.nodes["C:\\d\\f.bin"] = {content};
    b.pull("C:\\d\\f.bin");
    b.ackAll();
    b.runTasks();
    SCOPED_TRACE(c.size);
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

TEST(DownloadV2, KeepsEightInFlightAndEachAckLetsExactlyOneMoreGo) {
  Bench b;
  b.files.nodes["C:\\f"] = {randomBytes(20 * 65536)};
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
  ASSERT_EQ(sentAtIdle.size(), 3u);
  EXPECT_EQ(sentAtIdle[0], 8u);
  EXPECT_EQ(sentAtIdle[1], 9u);
  EXPECT_EQ(sentAtIdle[2], 10u);
  EXPECT_EQ(b.chunks[8].meta["i"], 8);
  EXPECT_EQ(b.chunks[9].meta["i"], 9);
  // Cancelled: nothing more is said.
  EXPECT_EQ(b.ctl.size(), 1u);
}

TEST(DownloadV2, NacksAndTimeOutsShareOneCountAndTheSixthAborts) {
  struct Case {
    int nacksFirst;  // then time-outs
    std::string error;
  };
  for (const Case& c : {Case{6, "bloco 3 reprovado 5x no destino (hash)"}, Case{0, "bloco 3 sem confirmação (rede)"},
                        Case{3, "bloco 3 sem confirmação (rede)"}}) {
    SCOPED_TRACE(c.nacksFirst);
    Bench b;
    b.files.nodes["C:\\f"] = {randomBytes(5 * 65536)};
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

TEST(DownloadV2, ReSendsAnUnacknowledgedChunkAfterTenSeconds) {
  Bench b;
  b.files.nodes["C:\\f"] = {randomBytes(100)};
  b.pull("C:\\f");
  b.runTasks();
  ASSERT_EQ(b.chunks.size(), 6u);
  for (std::size_t k = 1; k < b.chunks.size(); ++k) {
    const auto gap = b.chunks[k].at - b.chunks[k - 1].at;
    EXPECT_GE(gap, 10s);
    EXPECT_LT(gap, 10s + 250ms);
  }
  EXPECT_EQ(b.console.front(), "[pull] timeout do bloco 0 (retries=0)\n");
}

TEST(DownloadV2, NeverSendsMoreThanAnnouncedAndAbortsWhenTheSourceShrinksOrChanges) {
  {  // grows after "begin": the announced bytes only
    Bench b;
    const std::string content = randomBytes(70000);
    b.files.nodes["C:\\log"] = {content};
    b.pull("C:\\log");
    *b.files.data("C:\\log") += randomBytes(90000, 3);
    b.ackAll();
    b.runTasks();
    ASSERT_EQ(b.chunks.size(), 2u);
    EXPECT_EQ(b.chunks[1].bytes.size(), 70000u - 65536u);
    EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(content));
  }
  {  // shrinks
    Bench b;
    b.files.nodes["C:\\f"] = {randomBytes(200000)};
    b.pull("C:\\f");
    b.files.data("C:\\f")->resize(100000);
    b.ackAll();
    b.runTasks();
    EXPECT_EQ(b.ctl.back()["error"], "envio: o arquivo diminuiu durante o envio");
  }
  {  // changes under a chunk that must be sent again
    Bench b;
    b.files.nodes["C:\\f"] = {randomBytes(1000)};
    b.pull("C:\\f");
    b.onChunkSent = [&](const json&) {
      (*b.files.data("C:\\f"))[10] ^= 1;
      b.acks->push({0, false});
    };
    b.runTasks();
    EXPECT_EQ(b.ctl.back()["error"], "reenvio: o arquivo mudou durante o envio");
  }
}

TEST(DownloadV2, TheFinalHashIsOfTheBytesSentNotOfTheFileReadAgain) {
  // Rewritten (same size) after its last chunk went out: the technician holds what was sent,
  // and "complete" must describe exactly that.
  Bench b;
  const std::string content = randomBytes(3 * 65536 + 10);
  b.files.nodes["C:\\f"] = {content};
  b.pull("C:\\f");
  b.onChunkSent = [&](const json& meta) {
    const auto i = meta["i"].get<std::int64_t>();
    if (i == 3) *b.files.data("C:\\f") = randomBytes(content.size(), 9);
    b.acks->push({i, true});
  };
  b.runTasks();
  std::string received;
  for (auto& s : b.chunks) received += s.bytes;
  EXPECT_EQ(received, content);
  ASSERT_EQ(b.ctl.back()["kind"], "complete");
  EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(received));
}

TEST(DownloadV2, RefusesWhatIsNotAReadableDiskFile) {
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"rel\\x", "ACESSO NEGADO: Caminho relativo não permitido"},
                        Case{"C:\\missing", "Não foi possível abrir: O sistema não pode encontrar o arquivo especificado."},
                        Case{"C:\\dev", "O alvo não é um arquivo"}}) {
    Bench b;
    b.files.nodes["C:\\dev"] = {"", false};
    b.pull(c.path);
    ASSERT_EQ(b.ctl.size(), 1u);
    EXPECT_EQ(b.ctl[0], (json{{"chamadoId", "ID9"}, {"t", "t1"}, {"kind", "begin_resp"}, {"ok", false},
                              {"error", c.error}}));
    EXPECT_TRUE(b.tasks.empty());
    EXPECT_EQ(b.v2.active(), nullptr);
  }
}

TEST(DownloadV2, AcksAndCancelsNamingAnotherTransferAreIgnored) {
  Bench b;
  b.files.nodes["C:\\f"] = {randomBytes(3 * 65536)};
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

TEST(DownloadV2, TheTechnicianLeavingEndsADownloadButNotAnUpload) {
  Bench b;
  b.files.nodes["C:\\f"] = {randomBytes(10)};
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

TEST(DownloadV2, ASecondBeginStopsTheFirstSilently) {
  Bench b;
  b.files.nodes["C:\\f"] = {randomBytes(10)};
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
  Bench& b;
  std::string t = "u1";
  void begin(const std::string& name, std::int64_t size, const std::string& h1, const std::string& dir = "") {
    b.v2.beginPush("ID9", t, name, size, h1, dir, b.sendCtl, b.start);
    b.runTasks();
  }
  void chunk(std::int64_t i, std::int64_t n, const std::string& bytes, std::string h = "*") {
    ChunkMetaV2 m{t, true, i, n, h == "*" ? sha256Hex(bytes) : h};
    b.v2.onChunk(m, bytes, b.sendCtl, b.start);
    b.runTasks();
  }
  void sendAll(const std::string& content, std::int64_t from = 0) {
    const std::int64_t n = chunkTotalV2(static_cast<std::int64_t>(content.size()));
    for (std::int64_t i = from; i < n; ++i) chunk(i, n, content.substr(static_cast<std::size_t>(i * kChunkV2), kChunkV2));
  }
};

TEST(UploadV2, WritesInOrderAcksEachChunkAndPromotesOverAnOlderFile) {
  Bench b;
  Upload u{b};
  const std::string content = randomBytes(300000);
  b.files.nodes["C:\\T\\a.bin"] = {"older"};
  u.begin("a.bin", 300000, "key");
  ASSERT_EQ(b.ctl.size(), 1u);
  EXPECT_EQ(b.ctl[0], (json{{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "begin_resp"}, {"ok", true}, {"resumeFrom", 0},
                            {"name", "a.bin"}, {"size", 300000}, {"n", 5}, {"destDir", "C:\\T"}}));
  EXPECT_EQ(*b.files.data("C:\\T\\a.bin.part.info"), R"({"name":"a.bin","size":300000,"h1":"key"})");
  for (int i = 0; i < 4; ++i) u.chunk(i, 5, content.substr(static_cast<std::size_t>(i) * 65536, 65536));
  EXPECT_EQ(*b.files.data("C:\\T\\a.bin"), "older");  // nothing at the final name before the end
  u.chunk(4, 5, content.substr(4 * 65536));
  ASSERT_EQ(b.ctl.size(), 7u);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(b.ctl[1 + k], (json{{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "ack"}, {"i", k}, {"ok", true}}));
  EXPECT_EQ(b.ctl[6], (json{{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "complete"}, {"ok", true},
                            {"sha256", sha256Hex(content)}, {"size", 300000}, {"name", "a.bin"},
                            {"path", "C:\\T\\a.bin"}, {"via", "rename"}}));
  EXPECT_EQ(*b.files.data("C:\\T\\a.bin"), content);
  EXPECT_EQ(b.files.data("C:\\T\\a.bin.part"), nullptr);
  EXPECT_EQ(b.files.data("C:\\T\\a.bin.part.info"), nullptr);
  EXPECT_EQ(b.v2.active(), nullptr);
}

TEST(UploadV2, AnEmptyFileIsOneEmptyChunk) {
  Bench b;
  Upload u{b};
  u.begin("   ", 0, "");
  EXPECT_EQ(b.ctl[0]["n"], 1);
  EXPECT_EQ(b.ctl[0]["name"], "arquivo_recebido");
  u.chunk(0, 1, "");
  EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(""));
  EXPECT_EQ(*b.files.data("C:\\T\\arquivo_recebido"), "");
}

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
      {"part a link or stranger", 4 * 65536, goodRecord, "key", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Upload u{b};
    b.files.nodes["C:\\T\\a.bin.part"] = {content.substr(0, c.partLen)};
    if (!c.record.empty()) b.files.nodes["C:\\T\\a.bin.part.info"] = {c.record};
    b.files.refuseReopen = c.refuseReopen;
    u.begin("a.bin", 300000, c.h1);
    ASSERT_EQ(b.ctl.size(), 1u);
    EXPECT_EQ(b.ctl[0]["resumeFrom"], c.resumeFrom);
    EXPECT_EQ(b.files.data("C:\\T\\a.bin.part")->size(), static_cast<std::size_t>(c.resumeFrom * kChunkV2));
    u.sendAll(content, c.resumeFrom);
    EXPECT_EQ(b.ctl.back()["sha256"], sha256Hex(content));  // resumed bytes included
    EXPECT_EQ(*b.files.data("C:\\T\\a.bin"), content);
  }
  {  // a part as big as the file is no half-finished upload
    Bench b;
    Upload u{b};
    b.files.nodes["C:\\T\\a.bin.part"] = {content};
    b.files.nodes["C:\\T\\a.bin.part.info"] = {goodRecord};
    u.begin("a.bin", 300000, "key");
    EXPECT_EQ(b.ctl[0]["resumeFrom"], 0);
  }
}

TEST(UploadV2, RefusesBadHashesAndOrderAndAcknowledgesDuplicates) {
  Bench b;
  Upload u{b};
  const std::string content = randomBytes(4 * 65536);
  u.begin("a.bin", 4 * 65536, "");
  u.chunk(0, 4, content.substr(0, 65536));
  u.chunk(1, 4, content.substr(65536, 65536));
  const std::string before = *b.files.data("C:\\T\\a.bin.part");
  struct Case {
    std::int64_t i, n;
    std::string bytes, h;
    json tail;
  };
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
    EXPECT_EQ(*b.files.data("C:\\T\\a.bin.part"), before);
  }
  const auto answers = b.ctl.size();
  b.v2.onChunk(ChunkMetaV2{"other", true, 2, 4, ""}, "x", b.sendCtl, b.start);
  b.v2.onChunk(ChunkMetaV2{"", false, 2, 4, ""}, "x", b.sendCtl, b.start);
  EXPECT_EQ(b.ctl.size(), answers);
}

TEST(UploadV2, AShortTotalRemovesThePartAndTheRecord) {
  Bench b;
  Upload u{b};
  u.begin("a.bin", 70000, "k");
  u.chunk(0, 2, randomBytes(65536));
  u.chunk(1, 2, randomBytes(10));
  EXPECT_EQ(b.ctl.back()["error"], "tamanho divergente (recebido 65546 de 70000)");
  EXPECT_EQ(b.ctl[b.ctl.size() - 2]["kind"], "ack");  // the last ack first
  EXPECT_EQ(b.files.data("C:\\T\\a.bin.part"), nullptr);
  EXPECT_EQ(b.files.data("C:\\T\\a.bin.part.info"), nullptr);
  EXPECT_EQ(b.files.data("C:\\T\\a.bin"), nullptr);
}

TEST(UploadV2, FileFaultsPromoteNothingAndLoseNothing) {
  const std::string content = randomBytes(3 * 65536);
  struct Case {
    const char* what;
    std::function<void(FakeTransferFiles&)> fault;
    std::string error;  // empty: completes
    std::string via;
    std::size_t partLeft;  // bytes left in the ".part" (npos: no ".part")
  };
  const Case cases[] = {
      {"write fails", [](auto& f) { f.writesBeforeFailure = 1; }, "gravação: disco cheio", "", 65536},
      {"close fails", [](auto& f) { f.failClose = true; }, "gravação: falha ao fechar", "", 3 * 65536},
      {"renames fail, copy works", [](auto& f) { f.renameFailures = 6; }, "", "copia", std::string::npos},
      {"five renames fail", [](auto& f) { f.renameFailures = 5; }, "", "rename", std::string::npos},
      {"renames and copy fail", [](auto& f) { f.renameFailures = 6; f.failCopy = true; },
       "promoção do arquivo: O arquivo já está sendo usado por outro processo.", "", 3 * 65536},
      {"record cannot be written", [](auto& f) { f.failRecord = true; }, "", "rename", std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Upload u{b};
    b.files.nodes["C:\\T\\a.bin"] = {"older"};
    c.fault(b.files);
    u.begin("a.bin", 3 * 65536, "k");
    u.sendAll(content);
    const json& last = b.ctl.back();
    if (c.error.empty()) {
      EXPECT_EQ(last["kind"], "complete");
      EXPECT_EQ(last["via"], c.via);
      EXPECT_EQ(*b.files.data("C:\\T\\a.bin"), content);
    } else {
      EXPECT_EQ(last, (json{{"chamadoId", "ID9"}, {"t", "u1"}, {"kind", "error"}, {"error", c.error}}));
      // The copy fall-back's failure leaves no half file; otherwise the older file is intact.
      if (b.files.failCopy) EXPECT_EQ(b.files.data("C:\\T\\a.bin"), nullptr);
      else EXPECT_EQ(*b.files.data("C:\\T\\a.bin"), "older");
      EXPECT_NE(b.files.data("C:\\T\\a.bin.part.info"), nullptr);
    }
    if (c.partLeft == std::string::npos) {
      EXPECT_EQ(b.files.data("C:\\T\\a.bin.part"), nullptr);
    } else {
      ASSERT_NE(b.files.data("C:\\T\\a.bin.part"), nullptr);
      EXPECT_EQ(*b.files.data("C:\\T\\a.bin.part"), content.substr(0, c.partLeft));
    }
    EXPECT_EQ(b.v2.active(), nullptr);
  }
}

TEST(UploadV2, RenameRetriesPauseLongerEachTime) {
  Bench b;
  b.files.nodes["C:\\T\\p"] = {"x"};
  b.files.renameFailures = 6;
  b.files.failCopy = true;
  auto r = b.v2.promotePart("C:\\T\\p", "C:\\T\\q", "C:\\T");
  ASSERT_FALSE(r);
  EXPECT_EQ(b.files.renames, 6);
  EXPECT_THAT(b.pauses, testing::ElementsAre(60ms, 120ms, 180ms, 240ms, 300ms, 360ms));
}

TEST(UploadV2, SizesOutsideZeroToTwoToThe53AreRefusedAndTheRunningTransferStays) {
  for (const std::int64_t size : {std::int64_t{-1}, kMaxSizeV2 + 1, std::numeric_limits<std::int64_t>::max()}) {
    Bench b;
    b.files.nodes["C:\\f"] = {randomBytes(10)};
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

TEST(UploadV2, ARefusedFolderLeavesTheRunningDownloadAlone) {
  Bench b;
  b.files.nodes["C:\\f"] = {randomBytes(10)};
  b.pull("C:\\f");
  b.v2.beginPush("ID9", "u1", "a", 5, "", "C:\\Windows", b.sendCtl, b.start);
  EXPECT_EQ(b.ctl.back()["error"], "pasta de sistema bloqueada: C:\\Windows");
  b.ackAll();
  b.runTasks();
  EXPECT_EQ(b.ctl.back()["kind"], "complete");
}

}  // namespace
}  // namespace kestrava
