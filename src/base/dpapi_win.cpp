#include <windows.h>
#include <wincrypt.h>

#include "base/dpapi.h"
#include "base/utf.h"
#include "base/win_handle.h"

namespace kestrava {

namespace {

// DPAPI allocates its output with LocalAlloc; the caller frees it.
std::string takeBlob(const DATA_BLOB& blob) {
  win::LocalMemory<BYTE> owned(blob.pbData);
  return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

DATA_BLOB inputBlob(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Never a prompt: the agent may run where nobody can answer one.
DWORD flags(DpapiScope scope) {
  return CRYPTPROTECT_UI_FORBIDDEN | (scope == DpapiScope::Machine ? CRYPTPROTECT_LOCAL_MACHINE : 0);
}

}  // namespace

Result<std::string> dpapiProtect(std::string_view plain, DpapiScope scope) {
  DATA_BLOB in = inputBlob(plain), out{0, nullptr};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, flags(scope), &out))
    return Error(SystemErrorText(GetLastError()));
  return takeBlob(out);
}

Result<std::string> dpapiUnprotect(std::string_view blob, DpapiScope scope) {
  DATA_BLOB in = inputBlob(blob), out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, flags(scope), &out))
    return Error(SystemErrorText(GetLastError()));
  return takeBlob(out);
}

}  // namespace kestrava
