// The agent's entry point: command line, log, long-lived objects, banner, supervisor, window.
#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "agent/options.h"
#include "agent/startup.h"
#include "base/utf.h"
#include "base/win_handle.h"

#ifndef KESTRAVA_DEFAULT_SERVER
#error "KESTRAVA_DEFAULT_SERVER must be set by the build"
#endif

namespace kestrava {
namespace {

// Console interrupts arrive on a system thread; one pending request is enough.
std::mutex g_interruptMu;
std::condition_variable g_interruptCv;
bool g_interruptPending = false;

BOOL WINAPI onConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  {
    std::lock_guard lock(g_interruptMu);
    g_interruptPending = true;
  }
  g_interruptCv.notify_one();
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

void startInterruptWatcher(std::function<void()> beforeExit) {
  SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
  std::thread([beforeExit = std::move(beforeExit)] {
    std::unique_lock lock(g_interruptMu);
    g_interruptCv.wait(lock, [] { return g_interruptPending; });
    if (beforeExit) beforeExit();
    ExitProcess(0);
  }).detach();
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
