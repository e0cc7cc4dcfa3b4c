// The Windows file layer on a real file system (under Wine in the tests): what it refuses to open
// or write, and what it does to links planted where it creates files.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "base/utf.h"
#include "transfer/safe_file.h"
#include "transfer/transfer_paths.h"
#include "transfer/v2_files.h"

namespace kestrava {
namespace {

// Builds a per-process folder name under the user's temp folder, so that parallel test processes
// do not share files. The create call's result is not checked, so a second call for the same name
// just returns the existing folder.
std::string tempFolder() {
  wchar_t buf[MAX_PATH];
  GetTempPathW(MAX_PATH, buf);
  std::string dir = joinWindowsPath({Narrow(buf), "kestrava_safe_file_" + std::to_string(GetCurrentProcessId())});
  CreateDirectoryW(Widen(dir).c_str(), nullptr);
  return dir;
}

// Reads the file's bytes unchanged through std::ifstream in binary mode, by way of a wide path so
// that non-ASCII names survive.
std::string readAll(const std::string& path) {
  std::ifstream in(std::filesystem::path(Widen(path)), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces or creates the file with exactly these bytes, without passing through the layer under
// test.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(std::filesystem::path(Widen(path)), std::ios::binary) << data;
}

class SafeFileWin : public ::testing::Test {
 protected:
  void SetUp() override {
    fs = systemFileSystem();
    dir = tempFolder();
    // Calling tempFolder() again returns the same path, so "outside" is a sibling of dir and not
    // inside it. Links planted in dir point there, so any write that follows a link shows up
    // outside the folder.
    outside = tempFolder() + "_fora";
    CreateDirectoryW(Widen(outside).c_str(), nullptr);
  }
  // Clears only one level: each entry is tried as a file and then as an empty folder, and
  // whichever call does not fit simply fails.
  void TearDown() override {
    for (const std::string& d : {dir, outside}) {
      WIN32_FIND_DATAW fd;
      HANDLE h = FindFirstFileW(Widen(d + "\\*").c_str(), &fd);
      if (h != INVALID_HANDLE_VALUE) {
        do {
          DeleteFileW(Widen(d + "\\" + Narrow(fd.cFileName)).c_str());
          RemoveDirectoryW(Widen(d + "\\" + Narrow(fd.cFileName)).c_str());
        } while (FindNextFileW(h, &fd));
        FindClose(h);
      }
      RemoveDirectoryW(Widen(d).c_str());
    }
  }
  std::shared_ptr<FileSystem> fs;
  std::string dir, outside;
};

TEST_F(SafeFileWin, CreateNewWritesClosesAndReadsBack) {
  const std::string path = dir + "\\novo.bin";
  // The old content is longer than anything written later, so a leftover tail would show if
  // createNew kept the earlier bytes.
  writeAll(path, "conteúdo antigo, mais longo que o novo");
  auto f = fs->createNew(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f.value()->write("abc"));
  ASSERT_TRUE(f.value()->write(std::string(70000, 'x')));
  // 3 + 70000 = 70003: the size counts bytes written but not yet flushed, and one write larger
  // than 64 KiB is taken whole.
  EXPECT_EQ(f.value()->size().value(), 70003u);
  ASSERT_TRUE(f.value()->flush());
  ASSERT_TRUE(f.value()->close());
  EXPECT_EQ(readAll(path), "abc" + std::string(70000, 'x'));

  auto r = fs->openRead(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value()->size(), 70003u);
  std::string got(100000, '\0');
  // The buffer is larger than the file, so one read returns the whole file and the next read
  // returns 0 at the end.
  EXPECT_EQ(r.value()->read(got).value(), 70003u);
  EXPECT_EQ(r.value()->read(got).value(), 0u);
}

TEST_F(SafeFileWin, DeviceNamesAreNeverOpenedForWriting) {
  // Windows sends these names to a device even with an extension or trailing dots and spaces, so
  // each must be refused by both the create and the append paths.
  for (const char* name : {"nul", "NUL.txt", "nul.txt. ", "COM1", "con", "lpt1.log", "CONOUT$"}) {
    auto f = fs->createNew(dir + "\\" + name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().message(), "o destino não é um arquivo em disco: " + dir + "\\" + name);
    EXPECT_FALSE(fs->openExisting(dir + "\\" + name, dir)) << name;
  }
}

TEST_F(SafeFileWin, DownloadSourceMustBeADiskFile) {
  // Covers a bare device, a device name with an extension inside a real folder, a serial port and
  // a folder; every one of them gives the same kNotAFile message.
  for (std::string path : {std::string("NUL"), dir + "\\nul.txt", std::string("COM1"), dir}) {
    auto r = fs->openRead(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), kNotAFile) << path;
  }
  // A pipe whose server waits for a client would block a reader for ever.
  const std::wstring pipe = L"\\\\.\\pipe\\kestrava_safe_file_" + std::to_wstring(GetCurrentProcessId());
  // A server with one instance and no client connected: an open that waited for data would hang
  // the test.
  HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto r = fs->openRead(Narrow(pipe));
  // Closed before the asserts so that the pipe is released even when one of them fails.
  CloseHandle(server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotAFile);
}

TEST_F(SafeFileWin, CreateNewReplacesAPlantedHardLinkNotItsTarget) {
  const std::string secret = outside + "\\segredo.txt";
  const std::string planted = dir + "\\entrada.part";
  writeAll(secret, "não mexer");
  // The planted name and the secret are one file under two names, so writing through the planted
  // name would change the secret.
  ASSERT_TRUE(CreateHardLinkW(Widen(planted).c_str(), Widen(secret).c_str(), nullptr));

  // Appending through a second link would write outside the folder.
  auto existing = fs->openExisting(planted, dir);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().message(), "o arquivo não é um arquivo simples da pasta de destino: " + planted);

  // createNew must put a new file under the planted name and not open the file the link shares.
  auto f = fs->createNew(planted);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f.value()->write("dados do técnico"));
  ASSERT_TRUE(f.value()->close());
  EXPECT_EQ(readAll(secret), "não mexer");
  EXPECT_EQ(readAll(planted), "dados do técnico");

  // Now a plain file of the folder: it may be appended to.
  auto again = fs->openExisting(planted, dir);
  // After createNew the name holds a file with only this name, inside dir, so appending is allowed
  // again.
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again.value()->write("!"));
  ASSERT_TRUE(again.value()->close());
  EXPECT_EQ(readAll(planted), "dados do técnico!");
}

TEST_F(SafeFileWin, SymbolicLinksAreRemovedOrRefused) {
  const std::string secret = outside + "\\segredo.txt";
  const std::string planted = dir + "\\link.part";
  writeAll(secret, "não mexer");
  // Creating symbolic links can be denied to the process; the test is then skipped rather than
  // failed.
  if (!CreateSymbolicLinkW(Widen(planted).c_str(), Widen(secret).c_str(), 0))
    GTEST_SKIP() << "no symbolic links here: " << SystemErrorText(GetLastError());
  auto existing = fs->openExisting(planted, dir);
  ASSERT_FALSE(existing);
  // Unlike openExisting, createNew must succeed here by replacing the link itself.
  auto f = fs->createNew(planted);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f.value()->write("x"));
  ASSERT_TRUE(f.value()->close());
  EXPECT_EQ(readAll(secret), "não mexer");
}

TEST_F(SafeFileWin, ReadingBackWhatIsWrittenLeavesTheAppendPointAlone) {
  const std::string path = dir + "\\parcial.part";
  auto f = fs->createNew(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f.value()->write("abcdef"));
  std::string got(3, '\0');
  // readAt reads 3 bytes from offset 2 of "abcdef", which gives "cde", and must not move where the
  // next write appends.
  EXPECT_EQ(f.value()->readAt(2, got).value(), 3u);
  EXPECT_EQ(got, "cde");
  // Offset 6 equals the size, so there is nothing to read and the result is 0 rather than an
  // error.
  EXPECT_EQ(f.value()->readAt(6, got).value(), 0u);
  ASSERT_TRUE(f.value()->write("gh"));
  ASSERT_TRUE(f.value()->close());
  EXPECT_EQ(readAll(path), "abcdefgh");

  auto again = fs->openExisting(path, dir);
  ASSERT_TRUE(again) << again.error().message();
  // After reopening, a read at offset 0 must still leave the next write appending at the end, so
  // "ij" follows "gh".
  EXPECT_EQ(again.value()->readAt(0, got).value(), 3u);
  EXPECT_EQ(got, "abc");
  ASSERT_TRUE(again.value()->write("ij"));
  ASSERT_TRUE(again.value()->close());
  EXPECT_EQ(readAll(path), "abcdefghij");

  auto r = fs->openRead(path);
  ASSERT_TRUE(r) << r.error().message();
  std::string head(4, '\0');
  EXPECT_EQ(r.value()->read(head).value(), 4u);
  // Only 2 bytes remain from offset 8 of the 10; got keeps its size 3, so just its first two
  // characters are compared.
  EXPECT_EQ(r.value()->readAt(8, got).value(), 2u);
  EXPECT_EQ(got.substr(0, 2), "ij");
  // read and readAt keep apart: the positioned read in between does not move the sequential read
  // position.
  EXPECT_EQ(r.value()->read(head).value(), 4u);  // goes on after "abcd"
  EXPECT_EQ(head, "efgh");
}

TEST_F(SafeFileWin, ASourceWrittenToAfterOpeningIsSeenAsChanged) {
  const std::string path = dir + "\\fonte.log";
  writeAll(path, "0123456789");
  auto r = fs->openRead(path);
  ASSERT_TRUE(r) << r.error().message();
  std::string got(4, '\0');
  ASSERT_EQ(r.value()->readAt(0, got).value(), 4u);
  // Reading through the handle that is being checked must not count as a change.
  EXPECT_FALSE(r.value()->changedSinceOpen().value()) << "reading is not writing";
  Sleep(50);  // file times move with the host clock's tick
  {
    std::fstream f(std::filesystem::path(Widen(path)), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('x');
  }
  // One byte changed in place, with the size unchanged, so only the file's times can show the
  // change.
  EXPECT_TRUE(r.value()->changedSinceOpen().value()) << "rewritten in place, same size";

  auto grown = fs->openRead(path);
  ASSERT_TRUE(grown) << grown.error().message();
  // The file grows through a second writer while grown is still open, so growth alone must count
  // as a change.
  std::ofstream(std::filesystem::path(Widen(path)), std::ios::binary | std::ios::app) << "mais";
  EXPECT_TRUE(grown.value()->changedSinceOpen().value()) << "appended";
}

TEST_F(SafeFileWin, OverwriteEmptiesAHeldPlainFileButNeverALinkedOne) {
  const std::string held = dir + "\\aberto.txt";
  writeAll(held, "versão anterior, mais longa");
  // Held the way a rename is kept from replacing it: no delete sharing.
  HANDLE holder = CreateFileW(Widen(held).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  writeAll(dir + "\\novo.txt", "nova");
  // The holder lacks FILE_SHARE_DELETE, so a rename onto the held file fails; overwriteExisting is
  // the path that still works here.
  EXPECT_FALSE(fs->rename(dir + "\\novo.txt", held));
  // Succeeds by emptying and rewriting the file in place: "nova" replaces the longer old text with
  // no tail left behind.
  auto f = fs->overwriteExisting(held, dir);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f.value()->write("nova"));
  ASSERT_TRUE(f.value()->flush());
  ASSERT_TRUE(f.value()->close());
  CloseHandle(holder);
  EXPECT_EQ(readAll(held), "nova");

  const std::string secret = outside + "\\segredo.txt";
  const std::string planted = dir + "\\duro.txt";
  writeAll(secret, "não mexer");
  ASSERT_TRUE(CreateHardLinkW(Widen(planted).c_str(), Widen(secret).c_str(), nullptr));
  // A hard link with a name outside the folder is refused rather than emptied, because emptying it
  // would also empty the secret.
  auto refused = fs->overwriteExisting(planted, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "o arquivo não é um arquivo simples da pasta de destino: " + planted);
  // Device names are refused on the overwrite path as well.
  EXPECT_FALSE(fs->overwriteExisting(dir + "\\NUL", dir));
  EXPECT_EQ(readAll(secret), "não mexer");
}

TEST_F(SafeFileWin, TransferFilesReplaceAndRemoveLinksWithoutTouchingTheirTargets) {
  TransferFiles files(fs);
  const std::string secret = outside + "\\segredo.txt";
  writeAll(secret, "não mexer");
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> act;
  };
  // Each case names the file the way TransferFiles would and runs one operation on it: create a
  // part, replace a small file, or remove a file.
  const Case cases[] = {
      {"a.part",
       [&](const std::string& p) {
         auto part = files.createPart(p);
         if (!part) return Status(part.error());
         if (Status st = part.value()->write("parte"); !st) return st;
         return part.value()->close();
       }},
      {"a.part.info", [&](const std::string& p) { return files.replaceSmall(p, "{}"); }},
      {"b.part.info", [&](const std::string& p) { return files.remove(p); }},
  };
  // Cleared on the first symbolic link that cannot be made; after that only hard links are planted
  // and no further symbolic links are tried.
  bool symbolic = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string planted = dir + "\\" + c.name;
    ASSERT_TRUE(CreateHardLinkW(Widen(planted).c_str(), Widen(secret).c_str(), nullptr));
    // Each operation must succeed on the planted hard link while leaving the secret's bytes as
    // they were.
    ASSERT_TRUE(c.act(planted));
    EXPECT_EQ(readAll(secret), "não mexer");
    // Clears whatever the operation left under the name so that the symbolic link can be made
    // there; after remove there is nothing left and the call fails.
    DeleteFileW(Widen(planted).c_str());  // ours now
    if (!symbolic || !CreateSymbolicLinkW(Widen(planted).c_str(), Widen(secret).c_str(), 0)) {
      symbolic = false;
      continue;
    }
    ASSERT_TRUE(c.act(planted));
    EXPECT_EQ(readAll(secret), "não mexer");
  }
  if (!symbolic) GTEST_SKIP() << "no symbolic links here: only hard links were planted";
}

TEST_F(SafeFileWin, FullAndFinalPaths) {
  // Drops the long-path prefix: a drive path loses "\\?\", a UNC path has "\\?\UNC\" turned into
  // "\\", and a path without a prefix comes back unchanged.
  EXPECT_EQ(plainFinalPath("\\\\?\\C:\\Windows"), "C:\\Windows");
  EXPECT_EQ(plainFinalPath("\\\\?\\UNC\\srv\\share\\x"), "\\\\srv\\share\\x");
  EXPECT_EQ(plainFinalPath("C:\\x"), "C:\\x");
  const std::string sub = dir + "\\Sub";
  ASSERT_TRUE(fs->createFolders(sub + "\\a\\b"));
  EXPECT_EQ(fs->kind(sub + "\\a\\b"), EntryKind::Folder);
  // The ".." must be resolved, so "Sub\a\..\a" resolves to "Sub\a".
  auto final = fs->finalPath(sub + "\\a\\..\\a");
  ASSERT_TRUE(final) << final.error().message();
  // Compared in upper case because the name that comes back may differ in letter case from the one
  // that was asked for.
  EXPECT_EQ(ToUpperAscii(final.value()), ToUpperAscii(sub + "\\a"));
  wchar_t windir[MAX_PATH];
  GetWindowsDirectoryW(windir, MAX_PATH);
  // First three characters of the Windows folder, for example "C:\" from "C:\Windows"; that drive
  // root becomes the current folder.
  const std::string root = Narrow(windir).substr(0, 3);
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(root).c_str()));
  // A relative name is resolved against the current folder, which SetCurrentDirectoryW changes for
  // the whole process, not just for this test.
  auto full = fs->fullPath("windows");
  ASSERT_TRUE(full);
  EXPECT_EQ(ToUpperAscii(full.value()), ToUpperAscii(root + "windows"));
}

}  // namespace
}  // namespace kestrava
