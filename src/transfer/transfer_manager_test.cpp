/*
 * Drives the manager against FakeFileSystem; each test sets up folders, files, links, the working
 * folder or injected failures before calling. The cases check the refusal messages of
 * resolveDestDir and CreateFolder in the order the checks run. They also check system folders
 * reached through the working folder or a link, and ListDirectory's byte order and error paths.
 */
#include "transfer/transfer_manager.h"

#include <gtest/gtest.h>

#include "transfer/fake_file_system.h"

namespace kestrava {
namespace {

const char* kBase = "C:\\Users\\Public\\Kestrava_Transfers";

PathFacts facts() {
  // isSystemPath skips the empty system folder, so it blocks nothing.
  return {"C:\\Users\\Ana\\Desktop", {"C:\\Windows", "C:\\Program Files", "", "C:\\ProgramData"}};
}

struct Fixture {
  std::shared_ptr<FakeFileSystem> fs = std::make_shared<FakeFileSystem>();
  std::unique_ptr<FileTransferManager> m;
  Fixture() {
    // The share folder lets a UNC destination be accepted as written.
    for (const char* d : {"C:\\", "C:\\Windows", "C:\\Windows\\System32", "C:\\Users", "C:\\Users\\Ana",
                          "C:\\Users\\Ana\\Desktop", "C:\\Users\\Public", "\\\\srv\\share\\in"})
      fs->addFolder(d);
    m = std::make_unique<FileTransferManager>(kBase, facts(), fs);
  }
};

TEST(FileTransferManager, CreatesItsFolderAndIgnoresAFailure) {
  Fixture f;
  EXPECT_EQ(f.m->DefaultDir(), kBase);
  EXPECT_EQ(f.fs->kind(kBase), EntryKind::Folder);

  auto broken = std::make_shared<FakeFileSystem>();
  // A failing createFolders still leaves a working manager whose base folder was never made.
  broken->failMkdir = "mkdir: acesso negado";
  FileTransferManager m("D:\\x", facts(), broken);
  EXPECT_EQ(m.DefaultDir(), "D:\\x");
  EXPECT_EQ(broken->kind("D:\\x"), EntryKind::Missing);
}

void expectError(const Result<std::string>& r, const std::string& message, const std::string& what) {
  // The value is streamed only when the assertion fails, that is, when r holds one.
  ASSERT_FALSE(r) << what << " gave " << r.value();
  EXPECT_EQ(r.error().message(), message) << what;
}

TEST(ResolveDestDir, RefusalsInOrder) {
  Fixture f;
  f.fs->addFile("C:\\Users\\Ana\\nota.txt", "x");
  struct Case {
    const char* dir;
    const char* want;   // accepted folder, or nullptr
    const char* error;  // when refused
  };
  // Trailing separators are cleaned away. Both ".." cases fail because any ".." left after
  // cleaning is refused, even inside a name. "C:\" is blocked as a path of at most 3 bytes. The
  // last case is cleaned to backslashes with its case kept, then matched without regard to case.
  const Case cases[] = {
      {"", kBase, nullptr},
      {"  \t ", kBase, nullptr},
      {"C:\\Users\\Ana\\", "C:\\Users\\Ana", nullptr},
      {"\\\\srv\\share\\in", "\\\\srv\\share\\in", nullptr},
      {"..\\Ana", nullptr, "destino não permitido"},
      {"C:\\a..b", nullptr, "destino não permitido"},
      {"C:\\Nada", nullptr, "a pasta de destino não existe no cliente: C:\\Nada"},
      {"C:\\Users\\Ana\\nota.txt", nullptr, "a pasta de destino não existe no cliente: C:\\Users\\Ana\\nota.txt"},
      {"C:\\", nullptr, "pasta de sistema bloqueada: C:\\"},
      {"c:/windows/system32", nullptr, "pasta de sistema bloqueada: c:\\windows\\system32"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = f.m->resolveDestDir(c.dir);
    if (c.want != nullptr) {
      ASSERT_TRUE(r) << c.dir << ": " << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    } else {
      expectError(r, c.error, c.dir);
    }
  }
}

TEST(ResolveDestDir, SystemFolderReachedThroughTheWorkingFolderOrALink) {
  Fixture f;
  // With the working folder at C:\, each relative form below has a full path of C:\Windows or
  // inside it, though its text matches no system folder.
  f.fs->cwd = "C:\\";
  // Each names C:\Windows once the system resolves it.
  for (const char* dir : {"windows", "\\Windows", "C:windows", "Windows\\System32"}) {
    Result<std::string> r = f.m->resolveDestDir(dir);
    ASSERT_FALSE(r) << dir;
    // The message quotes the cleaned text, not the resolved path.
    EXPECT_EQ(r.error().message(), std::string("pasta de sistema bloqueada: ") + cleanWindowsPath(dir));
  }
  // The link's text and full path are ordinary; only its final path reaches System32.
  f.fs->addLink("C:\\Users\\Public\\atalho", "C:\\Windows\\System32");
  expectError(f.m->resolveDestDir("C:\\Users\\Public\\atalho"),
              "pasta de sistema bloqueada: C:\\Users\\Public\\atalho", "junction");
  EXPECT_TRUE(f.m->resolveDestDir("Users"));  // C:\Users: an ordinary folder
}

TEST(CreateFolder, ChecksInOrderAndCreatesOneFolder) {
  Fixture f;
  f.fs->addFolder("C:\\Users\\Ana\\Fotos");
  struct Case {
    const char* parent;
    const char* name;
    const char* error;
  };
  // Each case fails at the first check it meets. "C:\Nada" with ".." shows the parent is checked
  // before the name, and "C:/Users/Ana/" is reported in cleaned form.
  const Case cases[] = {
      {"..\\x", "a", "pasta atual não permitida"},
      {"C:\\Nada", "..", "a pasta atual não existe no cliente: C:\\Nada"},
      {"C:\\Users\\Ana", "   ", "nome de pasta inválido"},
      {"C:\\Users\\Ana", " .. ", "nome de pasta inválido"},
      {"C:\\Users\\Ana", "a:b", "nome de pasta inválido (não use \\ / : * ? \" < > |)"},
      {"C:\\Users\\Ana", "relatório.", "o nome da pasta não pode terminar com ponto"},
      {"C:\\Users\\Ana", "nul", "nome de pasta reservado pelo Windows"},
      {"C:\\Windows", "novo", "pasta de sistema bloqueada: C:\\Windows\\novo"},
      {"C:/Users/Ana/", "Fotos", "já existe um item com esse nome em C:\\Users\\Ana"},
  };
  for (const Case& c : cases) expectError(f.m->CreateFolder(c.parent, c.name), c.error, c.name);

  // Only the new path is tested, not the parent, and "C:\Nova pasta" is over 3 bytes and inside no
  // system folder.
  Result<std::string> made = f.m->CreateFolder("C:\\", " Nova pasta ");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made.value(), "C:\\Nova pasta");
  EXPECT_EQ(f.fs->kind("C:\\Nova pasta"), EntryKind::Folder);

  // An empty parent means the Desktop.
  made = f.m->CreateFolder("", "Projetos");
  ASSERT_TRUE(made);
  EXPECT_EQ(made.value(), "C:\\Users\\Ana\\Desktop\\Projetos");

  f.fs->failMkdir = "mkdir C:\\Users\\Ana\\x: Acesso negado.";
  // The file layer's error comes back unchanged as the message.
  expectError(f.m->CreateFolder("C:\\Users\\Ana", "x"), "mkdir C:\\Users\\Ana\\x: Acesso negado.", "fs");
}

TEST(CreateFolder, SystemFolderReachedThroughAResolvedParent) {
  Fixture f;
  f.fs->cwd = "C:\\";
  // The text "windows\novo" matches no system folder, but its full path C:\windows\novo does. The
  // message still quotes the joined text.
  expectError(f.m->CreateFolder("windows", "novo"), "pasta de sistema bloqueada: windows\\novo", "relative");
  f.fs->addLink("C:\\Users\\Public\\atalho", "C:\\Windows");
  expectError(f.m->CreateFolder("C:\\Users\\Public\\atalho", "novo"),
              "pasta de sistema bloqueada: C:\\Users\\Public\\atalho\\novo", "link");
  // The refusal comes before createFolder, so nothing is made at the link's target.
  EXPECT_EQ(f.fs->kind("C:\\Windows\\novo"), EntryKind::Missing);
}

TEST(ListDirectory, SortedByBytesWithTheFolderListed) {
  Fixture f;
  f.fs->addFolder("C:\\Users\\Ana\\Desktop\\zeta");
  f.fs->addFile("C:\\Users\\Ana\\Desktop\\Zulu.txt", "12345");
  f.fs->addFile("C:\\Users\\Ana\\Desktop\\alfa.txt", "");
  FolderListing l = f.m->ListDirectory("");
  ASSERT_TRUE(l.status);
  EXPECT_EQ(l.path, "C:\\Users\\Ana\\Desktop");
  ASSERT_EQ(l.items.size(), 3u);
  EXPECT_EQ(l.items[0].name, "Zulu.txt");
  EXPECT_EQ(l.items[1].name, "alfa.txt");
  EXPECT_EQ(l.items[2].name, "zeta");
  EXPECT_TRUE(l.items[2].isDir);
  EXPECT_EQ(fileItemJson(l.items[0]).dump(),
            R"({"name":"Zulu.txt","size":5,"isDir":false,"modTime":"01/02/2025 03:04"})");

  // Cleaning removes the ".." before the rule sees it, and listing applies no system-folder test,
  // so C:\Windows is listed.
  l = f.m->ListDirectory("C:/Users/../Windows");
  EXPECT_TRUE(l.status);
  EXPECT_EQ(l.path, "C:\\Windows");

  // A relative path keeps its leading "..", so the rule refuses it; the listing stays empty and
  // has no path.
  l = f.m->ListDirectory("..\\Windows");
  ASSERT_FALSE(l.status);
  EXPECT_EQ(l.status.error().message(), "ACESSO NEGADO: Caminho relativo não permitido");
  EXPECT_EQ(l.path, "");
  EXPECT_TRUE(l.items.empty());

  // A failed listing still reports the folder it tried.
  f.fs->failList = "open C:\\Users: Acesso negado.";
  l = f.m->ListDirectory("C:\\Users");
  ASSERT_FALSE(l.status);
  EXPECT_EQ(l.status.error().message(), "open C:\\Users: Acesso negado.");
  EXPECT_EQ(l.path, "C:\\Users");
}

}  // namespace
}  // namespace kestrava
