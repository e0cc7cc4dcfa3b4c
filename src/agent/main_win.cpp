// The agent's entry point: command line, log, long-lived objects, banner, supervisor, window.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/startup.h"
#include "base/utf.h"
#include "base/win_handle.h"

#ifndef KESTRAVA_DEFAULT_SERVER
#error "KESTRAVA_DEFAULT_SERVER must be set by the build"
#endif

namespace kestrava {
namespace {

// Console interrupts arrive on a system thread, in a plain function: it reaches the process's
// one ConsoleInterrupt through this.
std::atomic<HANDLE> g_interruptEvent{nullptr};

BOOL WINAPI onConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (HANDLE event = g_interruptEvent.load(); event != nullptr) SetEvent(event);
  return TRUE;
}

std::vector<std::string> commandLineArgs(std::string* program) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  win::LocalMemory<wchar_t*> owned(argv);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (i == 0)
      *program = Narrow(argv[0]);
    else
      args.push_back(Narrow(argv[i]));
  }
  return args;
}

}  // namespace

// A manual-reset event: every waiter wakes, and one pending request is all there is.
ConsoleInterrupt::ConsoleInterrupt() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  g_interruptEvent.store(static_cast<HANDLE>(event_));
  SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
}

void ConsoleInterrupt::wait() { WaitForSingleObject(static_cast<HANDLE>(event_), INFINITE); }

void endProcess(int code) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace kestrava

int main() {
  using namespace kestrava;
  // Our texts are UTF-8; a console shows them as such.
  SetConsoleOutputCP(CP_UTF8);
  std::string program;
  std::vector<std::string> args = commandLineArgs(&program);
  ParsedCommandLine parsed = parseCommandLine(args, KESTRAVA_DEFAULT_SERVER);
  if (parsed.outcome != ParsedCommandLine::Outcome::Run) {
    std::string text;
    if (parsed.outcome == ParsedCommandLine::Outcome::UsageError) text = parsed.error + "\n";
    text += usageText(program, KESTRAVA_DEFAULT_SERVER);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return parsed.outcome == ParsedCommandLine::Outcome::Help ? 0 : 2;
  }
  return runAgent(parsed.options);
}
