// kestrava-clip-helper: the customer's side of the clipboard for end-to-end tests under Wine.
// Every command prints one JSON object.
//
//   files-set PATH...   a file list (CF_HDROP) as Explorer's Copy leaves it; nothing else
//   files-get           the file list on the clipboard and whether text is there too
//   hold SECONDS        opens the clipboard and keeps it open (prints once it holds it)
//   picture             a 2x2 picture (CF_DIB) and nothing else
//   units HEX...        a text block of exactly these UTF-16 units (no terminator added)
//   drop PATH...        drops the paths on the agent window as a shell drop does (WM_DROPFILES
//                       with the list in the agent's memory)
//
// Exit status: 0 done, 1 failed, 2 usage.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "base/utf.h"
#include "base/win_handle.h"
#include "clipboard/clipboard_text.h"

using nlohmann::json;
using kestrava::Narrow;
namespace win = kestrava::win;

namespace {

void print(const json& j) {
  const std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

int fail(int code, const std::string& why) {
  print(json{{"ok", false}, {"error", why}});
  return code;
}

std::u16string u16(const std::wstring& w) { return std::u16string(w.begin(), w.end()); }

// A movable block holding `bytes`, ours until the clipboard or the window takes it.
win::Global blockOf(const void* bytes, std::size_t size) {
  win::Global mem(GlobalAlloc(GMEM_MOVEABLE, size));
  if (!mem) return mem;
  win::LockedGlobal locked(mem.get());
  if (locked.get() == nullptr) return win::Global();
  std::memcpy(locked.get(), bytes, size);
  return mem;
}

int putOnly(UINT format, win::Global mem, const json& done) {
  if (!mem) return fail(1, "out of memory");
  {
    win::OpenedClipboard clipboard(nullptr);
    if (!clipboard) return fail(1, "clipboard busy");
    EmptyClipboard();
    if (SetClipboardData(format, mem.get()) == nullptr) return fail(1, "SetClipboardData failed");
  }
  mem.release();
  print(done);
  return 0;
}

std::vector<std::u16string> pathsOf(const std::vector<std::wstring>& args) {
  std::vector<std::u16string> paths;
  for (std::size_t i = 1; i < args.size(); ++i) paths.push_back(u16(args[i]));
  return paths;
}

int cmdFilesSet(const std::vector<std::wstring>& args) {
  auto blob = kestrava::dropFilesBlob(pathsOf(args));
  if (!blob.ok()) return fail(1, blob.error().message());
  return putOnly(CF_HDROP, blockOf(blob.value().data(), blob.value().size()),
                 json{{"ok", true}, {"count", args.size() - 1}});
}

int cmdFilesGet() {
  win::OpenedClipboard clipboard(nullptr);
  if (!clipboard) return fail(1, "clipboard busy");
  json files = json::array();
  if (HANDLE h = GetClipboardData(CF_HDROP); h != nullptr) {
    HDROP drop = static_cast<HDROP>(h);
    const UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < n; ++i) {
      const UINT len = DragQueryFileW(drop, i, nullptr, 0);
      std::wstring buf(len + 1, L'\0');
      DragQueryFileW(drop, i, buf.data(), len + 1);
      files.push_back(Narrow(std::wstring_view(buf.c_str())));
    }
  }
  print(json{{"ok", true}, {"files", files}, {"hasText", IsClipboardFormatAvailable(CF_UNICODETEXT) != 0}});
  return 0;
}

int cmdHold(double seconds) {
  win::OpenedClipboard clipboard(nullptr);
  if (!clipboard) return fail(1, "clipboard busy");
  print(json{{"ok", true}, {"held", true}});
  Sleep(static_cast<DWORD>(seconds * 1000));
  return 0;
}

int cmdPicture() {
  struct {
    BITMAPINFOHEADER head;
    std::uint32_t pixels[4];
  } dib{};
  dib.head.biSize = sizeof dib.head;
  dib.head.biWidth = 2;
  dib.head.biHeight = 2;
  dib.head.biPlanes = 1;
  dib.head.biBitCount = 32;
  dib.head.biCompression = BI_RGB;
  dib.pixels[0] = 0x00FF0000;
  dib.pixels[3] = 0x0000FF00;
  return putOnly(CF_DIB, blockOf(&dib, sizeof dib), json{{"ok", true}});
}

int cmdUnits(const std::vector<std::wstring>& args) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 1; i < args.size(); ++i) {
    units.push_back(static_cast<std::uint16_t>(std::wcstoul(args[i].c_str(), nullptr, 16)));
  }
  if (units.empty()) return fail(2, "no units");
  return putOnly(CF_UNICODETEXT, blockOf(units.data(), units.size() * 2),
                 json{{"ok", true}, {"units", units.size()}});
}

// A shell drop hands the window an HDROP that lives in the window's own process. The list is
// written into the agent's memory as fixed (unmovable) global memory is laid out, whose handle is
// its address, and posted; the agent's DragFinish then gives it back.
int cmdDrop(const std::vector<std::wstring>& args) {
  HWND agent = FindWindowW(L"KestravaAgentUI_V4", nullptr);
  if (agent == nullptr) return fail(1, "agent window not found");
  auto blob = kestrava::dropFilesBlob(pathsOf(args));
  if (!blob.ok()) return fail(1, blob.error().message());
  std::string bytes = blob.value();
  const std::uint32_t x = 200, y = 300;  // inside the client area, as a real drop is
  std::memcpy(bytes.data() + 4, &x, 4);
  std::memcpy(bytes.data() + 8, &y, 4);
  DWORD pid = 0;
  GetWindowThreadProcessId(agent, &pid);
  win::Handle process(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, pid));
  if (!process) return fail(1, "cannot open the agent process");
  void* remote = VirtualAllocEx(process.get(), nullptr, bytes.size(), MEM_COMMIT | MEM_RESERVE,
                                PAGE_READWRITE);
  if (remote == nullptr) return fail(1, "VirtualAllocEx failed");
  SIZE_T written = 0;
  if (WriteProcessMemory(process.get(), remote, bytes.data(), bytes.size(), &written) == 0 ||
      written != bytes.size()) {
    VirtualFreeEx(process.get(), remote, 0, MEM_RELEASE);
    return fail(1, "WriteProcessMemory failed");
  }
  if (PostMessageW(agent, WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0) == 0) {
    VirtualFreeEx(process.get(), remote, 0, MEM_RELEASE);
    return fail(1, "PostMessage failed");
  }
  print(json{{"ok", true}, {"count", args.size() - 1}});
  return 0;
}

int usage() {
  std::fputs("usage: kestrava-clip-helper files-set PATH... | files-get | hold SECONDS | picture |\n"
             "       units HEX... | drop PATH...\n",
             stderr);
  return 2;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  win::LocalMemory<wchar_t*> argvW(CommandLineToArgvW(GetCommandLineW(), &argc));
  std::vector<std::wstring> args(argvW.get() + std::min(argc, 1), argvW.get() + argc);
  argvW.reset();
  if (args.empty()) return usage();
  const std::string cmd = Narrow(args[0]);
  const std::size_t n = args.size();
  if (cmd == "files-set" && n >= 2) return cmdFilesSet(args);
  if (cmd == "files-get" && n == 1) return cmdFilesGet();
  if (cmd == "hold" && n == 2) return cmdHold(_wtof(args[1].c_str()));
  if (cmd == "picture" && n == 1) return cmdPicture();
  if (cmd == "units" && n >= 2) return cmdUnits(args);
  if (cmd == "drop" && n >= 2) return cmdDrop(args);
  return usage();
}
