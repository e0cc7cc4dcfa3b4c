/*
 * Implements ProcessTable on Windows. The snapshot comes from Tool Help, working sets from
 * OpenProcess plus K32GetProcessMemoryInfo, and termination from a handle class that also reads
 * the image name and the critical mark. Each WinProcessHandle owns its win::Handle, which it
 * closes when destroyed. Errors carry only the system's text for GetLastError.
 */
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

#include "base/utf.h"
#include "base/win_handle.h"
#include "process/process_table.h"

namespace kestrava {

namespace {

// Must run right after the failing call, before anything else can overwrite the thread's last
// error.
Error lastError() { return Error(SystemErrorText(GetLastError())); }

// Keeps what follows the last backslash or slash, so "C:\Windows\notepad.exe" gives "notepad.exe";
// a path with no separator is returned whole.
std::string fileNameOf(std::wstring_view path) {
  const auto slash = path.find_last_of(L"\\/");
  return Narrow(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

// Not declared by older SDK headers; Windows 8.1 and later (and Wine) export it.
using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);

class WinProcessHandle final : public ProcessHandle {
 public:
  explicit WinProcessHandle(win::Handle h) : h_(std::move(h)) {}

  std::string ImageName() override {
    wchar_t path[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(path));
    // size is in and out: on success it holds the characters written, without the terminator, so
    // the view covers exactly the path.
    if (!QueryFullProcessImageNameW(h_.get(), 0, path, &size)) return {};
    return fileNameOf(std::wstring_view(path, size));
  }

  bool IsCritical() override {
    static_assert(sizeof(FARPROC) == sizeof(IsProcessCriticalFn));
    // Looked up at run time on every call. Where kernel32 lacks the export, fn is null and the
    // process counts as not critical, leaving the name list in killProcess as the only guard.
    auto fn = reinterpret_cast<IsProcessCriticalFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsProcessCritical")));
    BOOL critical = FALSE;
    return fn != nullptr && fn(h_.get(), &critical) && critical;
  }

  Status Terminate(std::uint32_t exitCode) override {
    if (!TerminateProcess(h_.get(), exitCode)) return lastError();
    return Status::Ok();
  }

 private:
  win::Handle h_;
};

class WinProcessTable final : public ProcessTable {
 public:
  Result<std::vector<ProcessEntry>> Snapshot() override {
    HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (raw == INVALID_HANDLE_VALUE) return lastError();
    win::Handle snap(raw);
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    // If the first entry cannot be read, the result is an empty list rather than an error;
    // listProcesses turns that into its own message.
    if (!Process32FirstW(snap.get(), &e)) return out;
    do {
      // wcsnlen bounds the name by the array size even if no terminator is present.
      const std::size_t len = wcsnlen(e.szExeFile, std::size(e.szExeFile));
      out.push_back({e.th32ProcessID, Narrow(std::wstring_view(e.szExeFile, len))});
    } while (Process32NextW(snap.get(), &e));
    return out;
  }

  std::uint64_t WorkingSet(std::uint32_t pid) override {
    win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // Any failure to open or query yields 0, which the list reports as the memory figure.
    if (!h) return 0;
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof(pmc);
    if (!K32GetProcessMemoryInfo(h.get(), &pmc, sizeof(pmc))) return 0;
    return pmc.WorkingSetSize;
  }

  std::uint32_t CurrentPid() override { return GetCurrentProcessId(); }

  Result<std::unique_ptr<ProcessHandle>> OpenForTermination(std::uint32_t pid) override {
    // The query right reads the name and the critical mark; a process that grants only
    // termination is still opened, and its name then comes from the snapshot.
    win::Handle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // Falls back to the terminate right alone. ImageName and IsCritical then fail and give empty
    // and false, so killProcess takes the name from the snapshot.
    if (!h) h.reset(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!h) return lastError();
    return std::unique_ptr<ProcessHandle>(std::make_unique<WinProcessHandle>(std::move(h)));
  }
};

}  // namespace

std::unique_ptr<ProcessTable> CreateProcessTable() { return std::make_unique<WinProcessTable>(); }

}  // namespace kestrava
