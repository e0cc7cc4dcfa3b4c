/*
 * Reads the process token's elevation state, starts the running executable again through the runas
 * verb with -relaunch after writing the handoff, and ends the process after a short pause.
 */
#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "base/win_handle.h"
#include "config/data_dir.h"
#include "config/elevation.h"
#include "config/elevation_flow.h"

namespace kestrava {

namespace {

Result<std::wstring> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // A path that does not fit is truncated and n equals the size. The buffer then doubles from
    // MAX_PATH (260, 520, ...), and the last attempt uses 33280 characters before giving up.
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error(SystemErrorText(GetLastError()));
    if (n < buf.size()) return std::wstring(buf.data(), n);
    if (buf.size() > 32768) return Error("caminho longo demais");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool isElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // A failure to open or query the token counts as not elevated.
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

Status relaunchElevated(const LaunchHandoffFiles& files, const LaunchHandoff& handoff) {
  Result<std::wstring> exe = executablePath();
  if (!exe) return Error(fmt::format("não localizei o executável: {}", exe.error().message()));
  // The handoff is written before the launch so the elevated copy can read it. It is discarded on
  // launch failure so no stale handoff remains.
  if (Status s = writeLaunchHandoff(files, handoff); !s)
    return Error(fmt::format("não foi possível preparar a sessão elevada: {}", s.error().message()));
  // The elevated copy starts with the data folder as its working directory.
  const std::wstring folder = Widen(agentDataDir());
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"runas", exe.value().c_str(), L"-relaunch", folder.c_str(), SW_SHOWNORMAL));
  // ShellExecuteW returns a value above 32 on success. A refused or blocked UAC prompt takes the
  // error path.
  if (result > 32) return Status::Ok();
  // The error code is read before discardLaunchHandoff, whose own calls could overwrite it.
  const DWORD code = GetLastError();
  discardLaunchHandoff(files);
  return Error(fmt::format("elevação não iniciada (ShellExecute retornou {}): {}",
                           static_cast<long long>(result), SystemErrorText(code)));
}

void waitForRelaunch() {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Buffered C stream output is flushed first, because ExitProcess bypasses the C runtime's normal
  // exit handling.
  std::fflush(nullptr);
  ExitProcess(0);
}

}  // namespace kestrava
