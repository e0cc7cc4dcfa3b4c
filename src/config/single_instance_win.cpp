#include <windows.h>

#include <string>

#include "base/utf.h"
#include "config/single_instance.h"

namespace kestrava {

bool acquireSingleInstance() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
  std::wstring name = L"Local\\KestravaAgent-" + std::to_wstring(session);
  // The handle is deliberately never closed: the marker lasts as long as the process. An
  // existing mutex (ERROR_ALREADY_EXISTS) or a failure does not stop the start-up.
  static HANDLE marker = CreateMutexW(nullptr, FALSE, name.c_str());
  (void)marker;
  return true;
}

}  // namespace kestrava
