/*
 * Checks RunningSha256 against known digests and compares its two engines, checks how JSON numbers
 * are clamped to 64-bit integers, and checks FileTransferManager's chunked download and upload
 * against a FakeFileSystem. The Fixture sets up a fake folder tree with a desktop and C:\Windows
 * as the system folder, builds the manager on kBase, and collects decoded chunks through pull. The
 * fake file system's onRead, failWrite, failClose and failCreate hooks let a test grow or shrink a
 * file, or make an operation fail, partway through a call.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/base64.h"
#include "transfer/fake_file_system.h"
#include "transfer/json_numbers.h"
#include "transfer/running_sha256.h"
#include "transfer/transfer_manager.h"

namespace kestrava {
namespace {

const std::string kBase = "C:\\Users\\Public\\Kestrava_Transfers";

using Engine = RunningSha256::Engine;

std::string sha(std::string_view data, Engine engine = Engine::Best) {
  RunningSha256 h(engine);
  h.update(data);
  return h.hexSoFar();
}

// Fills n bytes from a linear congruential sequence, taking each byte from bits 16 to 23 of the
// state, so that every run sees the same data.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST(RunningSha256, KnownDigestsAndMidStreamReads) {
  for (Engine engine : {Engine::Best, Engine::Portable}) {
    SCOPED_TRACE(engine == Engine::Best ? "best" : "portable");
    EXPECT_EQ(sha("", engine), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc", engine), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", engine),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha(std::string(1000000, 'a'), engine),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Pieces of every awkward length, with the value read between them, give the one-shot digests.
    const std::string data = pattern(5000);
    RunningSha256 h(engine);
    std::size_t at = 0;
    // The steps add up to 5000. Pieces of 55, 56 and 57 bytes sit around the point where padding
    // no longer fits in the current 64-byte block. The step of 0 checks that an empty update
    // changes nothing.
    for (std::size_t step : {1, 63, 64, 65, 55, 56, 57, 0, 127, 4512}) {
      h.update(std::string_view(data).substr(at, step));
      at += step;
      // Reading the digest partway through must not disturb the running state, so each prefix must
      // match a fresh one-shot hash.
      EXPECT_EQ(h.hexSoFar(), sha(std::string_view(data).substr(0, at), Engine::Portable)) << at;
    }
    ASSERT_EQ(at, data.size());
  }
}

TEST(RunningSha256, ProcessorInstructionsAgreeWithThePortableRounds) {
  if (!RunningSha256::hasShaInstructions()) GTEST_SKIP() << "this processor has no SHA instructions";
  // Every length around the block edges, and long runs of whole blocks in one call.
  const std::string data = pattern(70000);
  // substr(n, n) takes n bytes starting at offset n, so lengths from 0 to 300 are tested from
  // shifting offsets; the largest offset reached is 600, well inside the 70000 bytes.
  for (std::size_t n = 0; n <= 300; ++n)
    ASSERT_EQ(sha(std::string_view(data).substr(n, n), Engine::Best),
              sha(std::string_view(data).substr(n, n), Engine::Portable)) << n;
  // Lengths of whole blocks and lengths just past a block, so that a multi-block call on the fast
  // path finishes its tail correctly.
  for (std::size_t n : {4096, 65536, 65537, 69999})
    ASSERT_EQ(sha(std::string_view(data).substr(0, n), Engine::Best),
              sha(std::string_view(data).substr(0, n), Engine::Portable)) << n;
}

TEST(SaturatingInteger, TruncatesAndHoldsToRange) {
  using nlohmann::json;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    json value;
    std::optional<std::int64_t> want;
  };
  // Fractions are cut toward zero, anything beyond range is held at kMax or kMin, NaN gives 0, and
  // any value that is not a number gives nullopt. 9223372036854774784 is 2^63 - 1024, the largest
  // double below 2^63, and it passes through exactly; 2^63 itself saturates to kMax.
  const Case cases[] = {
      {json(7), 7},
      {json(-2), -2},
      {json(3.9), 3},
      {json(-3.9), -3},
      {json(1e300), kMax},
      {json(-1e300), kMin},
      {json(9223372036854775808.0), kMax},
      {json(std::numeric_limits<double>::infinity()), kMax},
      {json(-std::numeric_limits<double>::infinity()), kMin},
      {json(std::numeric_limits<double>::quiet_NaN()), 0},
      {json(-9223372036854775808.0), kMin},
      {json(9223372036854774784.0), 9223372036854774784},
      {json(18446744073709551615ull), kMax},
      {json("5"), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(saturatingInteger(c.value), c.want) << c.value.dump();
  EXPECT_EQ(integerField(json{{"i", 2.5}}, "i"), 2);
  // A missing key gives nullopt, and so does an array in place of an object.
  EXPECT_EQ(integerField(json{{"i", 2.5}}, "n"), std::nullopt);
  EXPECT_EQ(integerField(json::array(), "i"), std::nullopt);
}

struct Chunk {
  std::int64_t index, total;
  std::string bytes, hash;
};

struct Fixture {
  std::shared_ptr<FakeFileSystem> fs = std::make_shared<FakeFileSystem>();
  std::unique_ptr<FileTransferManager> m;
  std::vector<Chunk> got;
  Fixture() {
    for (const char* d : {"C:\\", "C:\\Windows", "C:\\Users", "C:\\Users\\Ana", "C:\\Users\\Ana\\Desktop"})
      fs->addFolder(d);
    m = std::make_unique<FileTransferManager>(kBase, PathFacts{"C:\\Users\\Ana\\Desktop", {"C:\\Windows"}}, fs);
  }
  Status pull(const std::string& path, std::function<bool()> cancelled = {}) {
    return m->ReadFileChunks(
        path,
        [&](std::int64_t i, std::int64_t n, const std::string& b64, const std::string& hash) {
          // Base64 that does not decode becomes a marker string, so that byte comparisons fail
          // visibly instead of crashing.
          got.push_back({i, n, base64Decode(b64).value_or("<base64 inválido>"), hash});
          return Status::Ok();
        },
        cancelled);
  }
  std::string received() const {
    std::string all;
    for (const Chunk& c : got) all += c.bytes;
    return all;
  }
};

TEST(ReadFileChunks, PiecesOf64KiBWithTheRunningHash) {
  Fixture f;
  const std::string data = pattern(150000);
  f.fs->addFile("C:\\Users\\Ana\\dados.bin", data);
  ASSERT_TRUE(f.pull("C:/Users/Ana/dados.bin"));
  // 150000 bytes in pieces of 65536 makes 3 chunks, the last one holding 150000 - 131072 = 18928
  // bytes.
  ASSERT_EQ(f.got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.got[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(f.got[i].total, 3);
  }
  EXPECT_EQ(f.got[0].bytes.size(), 65536u);
  EXPECT_EQ(f.got[2].bytes.size(), 150000u - 2 * 65536u);
  // Each chunk carries the hash of everything sent so far, so the hash on the last chunk is the
  // digest of the whole file.
  EXPECT_EQ(f.got[0].hash, sha(data.substr(0, 65536)));
  EXPECT_EQ(f.got[2].hash, sha(data));
  EXPECT_EQ(f.received(), data);
}

TEST(ReadFileChunks, EmptyFileSendsNothingAndRefusalsAreErrors) {
  Fixture f;
  f.fs->addFile("C:\\Users\\Ana\\vazio.txt", "");
  // With size 0 the loop never runs, so no chunk is sent at all, even though total would be
  // computed as 1.
  EXPECT_TRUE(f.pull("C:\\Users\\Ana\\vazio.txt"));
  EXPECT_TRUE(f.got.empty());

  // A relative path is rejected before the fake file system is ever touched.
  Status s = f.pull("..\\Ana\\vazio.txt");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kRelativePathDenied);
  EXPECT_FALSE(f.pull("C:\\Users\\Ana\\nada.txt"));
  f.fs->addDevice("C:\\Users\\Ana\\COM1");
  s = f.pull("C:\\Users\\Ana\\COM1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "O alvo não é um arquivo");
  EXPECT_TRUE(f.got.empty());
}

TEST(ReadFileChunks, AGrowingFileIsSentAsItWasWhenOpened) {
  Fixture f;
  const std::string data = pattern(70000);
  const std::string path = "C:\\Users\\Ana\\app.log";
  f.fs->addFile(path, data);
  int reads = 0;
  f.fs->onRead = [&](const std::string&) {
    // Each of the first four reads adds 64 KiB, but size was taken at opening: ceil(70000 / 65536)
    // = 2 chunks and exactly the original bytes.
    if (++reads <= 4) f.fs->find(path)->data += pattern(65536);  // the log keeps being written
  };
  ASSERT_TRUE(f.pull(path));
  ASSERT_EQ(f.got.size(), 2u);
  EXPECT_EQ(f.got[1].total, 2);
  EXPECT_EQ(f.received(), data);
  EXPECT_EQ(f.got[1].hash, sha(data));
}

TEST(ReadFileChunks, AShrinkingFileIsAnError) {
  Fixture f;
  const std::string path = "C:\\Users\\Ana\\app.log";
  f.fs->addFile(path, pattern(200000));
  int reads = 0;
  f.fs->onRead = [&](const std::string&) {
    // The second read happens while the second chunk is being filled; once the file is cut to
    // 70000 bytes, the read comes up short and runs dry before 65536 bytes are in, so only the
    // first chunk reaches the sink.
    if (++reads == 2) f.fs->find(path)->data.resize(70000);
  };
  Status s = f.pull(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "o arquivo diminuiu durante o envio: " + path);
  EXPECT_EQ(f.got.size(), 1u);
}

TEST(ReadFileChunks, StopsWhenCancelledOrWhenTheSinkFails) {
  Fixture f;
  const std::string path = "C:\\Users\\Ana\\grande.bin";
  f.fs->addFile(path, pattern(10 * 65536));
  // The cancel check runs before each chunk: once 4 chunks have been delivered it returns true,
  // and the call ends with Ok, not an error.
  ASSERT_TRUE(f.pull(path, [&] { return f.got.size() >= 4; }));
  EXPECT_EQ(f.got.size(), 4u);

  int calls = 0;
  // The sink's error is returned as is, and no further chunk is attempted after it.
  Status s = f.m->ReadFileChunks(path, [&](auto...) {
    ++calls;
    return Status(Error("conexão fechada"));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "conexão fechada");
  EXPECT_EQ(calls, 1);
}

TEST(SaveUploadedChunk, AppendsIntoTheTransferFolderOnly) {
  Fixture f;
  const std::string a = pattern(1000), b = pattern(300), c = "fim";
  // The folder part of the name is dropped, so this writes kBase\evil.dll. The call returns false
  // while chunks remain to come.
  EXPECT_EQ(f.m->SaveUploadedChunk("C:\\Windows\\evil.dll", 0, 3, base64Encode(a)).value(), false);
  EXPECT_EQ(f.m->SaveUploadedChunk("C:\\Windows\\evil.dll", 1, 3, base64Encode(b)).value(), false);
  // A bare name reaches the same open upload. The last chunk (index 2 of 3) closes the file and
  // returns true.
  EXPECT_EQ(f.m->SaveUploadedChunk("evil.dll", 2, 3, base64Encode(c)).value(), true);
  EXPECT_EQ(f.fs->dataOf(kBase + "\\evil.dll"), a + b + c);
  EXPECT_FALSE(f.fs->exists("C:\\Windows\\evil.dll"));
  EXPECT_FALSE(f.fs->find(kBase + "\\evil.dll")->open);

  // Single chunk; then a late chunk of a finished upload starts the file again.
  EXPECT_TRUE(f.m->SaveUploadedChunk("um.txt", 0, 1, base64Encode("um")).value());
  // The finished upload is no longer held open, so chunk 3 starts a new file holding only "tarde";
  // 3 < 9 - 1, so the result is false.
  EXPECT_FALSE(f.m->SaveUploadedChunk("um.txt", 3, 9, base64Encode("tarde")).value());
  EXPECT_EQ(f.fs->dataOf(kBase + "\\um.txt"), "tarde");
  // A new chunk 0 replaces what was there.
  EXPECT_TRUE(f.m->SaveUploadedChunk("um.txt", 0, 1, base64Encode("novo")).value());
  EXPECT_EQ(f.fs->dataOf(kBase + "\\um.txt"), "novo");

  // Decoding fails before any file is created, so no empty file is left behind.
  Result<bool> r = f.m->SaveUploadedChunk("x.txt", 0, 1, "não é base64!");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "erro decodificando base64: texto base64 inválido");
  EXPECT_FALSE(f.fs->exists(kBase + "\\x.txt"));
}

TEST(SaveUploadedChunk, NamesWindowsWouldTurnIntoADeviceAStreamOrAnotherName) {
  Fixture f;
  // Device names, "." and "..", drive names, stream names with a colon, reserved characters, and
  // names that become empty once trailing dots and spaces are stripped ("..." and "  ") must all
  // be refused.
  for (const char* name : {"nul.txt", "COM1", "dir\\con", "lpt1.log. ", "..", ".", "C:", "\\\\", "a.txt:oculto",
                           "nota<1>.txt", "...", "  "}) {
    Result<bool> r = f.m->SaveUploadedChunk(name, 0, 1, base64Encode("dados"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), std::string("nome de arquivo não permitido: ") + name);
  }
  EXPECT_EQ(f.fs->listFolder(kBase).value().size(), 0u);
  // Windows would create "nota.txt"; that is the name used, and replied.
  EXPECT_TRUE(f.m->SaveUploadedChunk("nota.txt. .", 0, 1, base64Encode("ok")).value());
  EXPECT_EQ(f.fs->dataOf(kBase + "\\nota.txt"), "ok");
}

TEST(SaveUploadedChunk, AFailedWriteOrCloseIsReported) {
  Fixture f;
  EXPECT_FALSE(f.m->SaveUploadedChunk("a.bin", 0, 3, base64Encode("abc")).value());
  f.fs->failWrite = "write: disco cheio";
  Result<bool> r = f.m->SaveUploadedChunk("a.bin", 1, 3, base64Encode("def"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write: disco cheio");
  f.fs->failWrite.reset();
  // A failed write closes the file and leaves its entry empty, marking the upload as broken.
  EXPECT_FALSE(f.fs->find(kBase + "\\a.bin")->open);
  // Appending after the failed chunk would leave a hole reported as complete: the failed chunk
  // sent again, a later one and the last one are refused until a new chunk 0.
  for (const auto& [index, bytes] : {std::pair{1, "def"}, {2, "g"}, {1, "def"}}) {
    r = f.m->SaveUploadedChunk("a.bin", index, 3, base64Encode(bytes));
    ASSERT_FALSE(r) << index;
    EXPECT_EQ(r.error().message(), "envio de a.bin interrompido por erro de gravação; recomece do primeiro bloco");
  }
  EXPECT_EQ(f.fs->dataOf(kBase + "\\a.bin"), "abc");
  // Another name is not held up by it.
  EXPECT_TRUE(f.m->SaveUploadedChunk("c.bin", 0, 1, base64Encode("c")).value());
  // A new chunk 0 clears the broken state and replaces the earlier "abc" with a fresh file.
  EXPECT_FALSE(f.m->SaveUploadedChunk("a.bin", 0, 3, base64Encode("abc")).value());
  EXPECT_FALSE(f.m->SaveUploadedChunk("a.bin", 1, 3, base64Encode("def")).value());
  EXPECT_EQ(f.fs->dataOf(kBase + "\\a.bin"), "abcdef");

  f.fs->failClose = "close: erro de E/S";
  // The last chunk closes the file; a close that fails is reported even though the bytes were
  // written.
  r = f.m->SaveUploadedChunk("a.bin", 2, 3, base64Encode("g"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "close: erro de E/S");

  f.fs->failClose.reset();
  f.fs->failCreate = "open: acesso negado";
  r = f.m->SaveUploadedChunk("b.bin", 0, 1, base64Encode("g"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open: acesso negado");
}

TEST(SaveUploadedChunk, APlantedLinkIsReplacedNotFollowed) {
  Fixture f;
  f.fs->addFile("C:\\Users\\Ana\\segredo.txt", "não mexer");
  f.fs->addLink(kBase + "\\x.txt", "C:\\Users\\Ana\\segredo.txt");
  // createNew puts its own file under the linked name, so the file the link points to keeps its
  // content.
  EXPECT_TRUE(f.m->SaveUploadedChunk("x.txt", 0, 1, base64Encode("técnico")).value());
  EXPECT_EQ(f.fs->dataOf("C:\\Users\\Ana\\segredo.txt"), "não mexer");
  EXPECT_EQ(f.fs->dataOf(kBase + "\\x.txt"), "técnico");
}

TEST(SaveUploadedChunk, TransferFolderReplacedByALinkToASystemFolder) {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->addFolder("C:\\Windows");
  fs->addFolder("C:\\Users\\Public");
  fs->addLink("C:\\Users\\Public\\T", "C:\\Windows");
  // The transfer folder itself is a link into C:\Windows, so the system-folder check refuses the
  // upload before any file is created.
  FileTransferManager m("C:\\Users\\Public\\T", PathFacts{"", {"C:\\Windows"}}, fs);
  Result<bool> r = m.SaveUploadedChunk("x.dll", 0, 1, base64Encode("MZ"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pasta de sistema bloqueada: C:\\Users\\Public\\T");
  EXPECT_FALSE(fs->exists("C:\\Windows\\x.dll"));
}

}  // namespace
}  // namespace kestrava
