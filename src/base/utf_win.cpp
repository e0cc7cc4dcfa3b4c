/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page calls, and turns an error code into
 * readable text. Each conversion sizes its output with a first call and fills a string of that
 * length with a second. Error text comes from the system's message table, then from winhttp.dll's
 * table if that module is loaded, then from a built-in list, and always ends with the code in
 * parentheses.
 */
#include <windows.h>

#include "base/utf.h"
#include "base/win_handle.h"

namespace kestrava {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit length, rather than -1, means no terminating null is counted, so n is exactly the
  // number of units the string needs.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

// WinHTTP's own codes, for systems whose winhttp.dll carries no message table for them.
const char* winHttpErrorText(unsigned long code) {
  switch (code) {
    case 12002: return "tempo de espera esgotado";
    case 12007: return "nome do servidor não resolvido";
    case 12017: return "operação cancelada";
    case 12029: return "não foi possível conectar ao servidor";
    case 12030: return "a conexão com o servidor foi interrompida";
    case 12038: return "o nome do certificado não confere com o servidor";
    case 12044: return "o servidor pediu um certificado de cliente";
    case 12152: return "resposta inválida do servidor";
    case 12157: return "erro no canal seguro";
    case 12169: return "certificado do servidor inválido";
    case 12175: return "falha de segurança: certificado do servidor não confiável";
    case 12179: return "o certificado do servidor não é válido para este uso";
    default: return nullptr;
  }
}

}  // namespace

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) {
    // WinHTTP's codes live in winhttp.dll's message table, not the system's.
    HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
    if (winhttp != nullptr) {
      n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         winhttp, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    }
  }
  // Frees whichever buffer FormatMessageW allocated, on every path out of the function.
  win::LocalMemory<wchar_t> owned(buf);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = Narrow(std::wstring_view(buf, n));
    // Trailing line breaks, spaces and the final full stop are stripped so that the code in
    // parentheses can follow directly.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.'))
      text.pop_back();
  }
  if (text.empty()) {
    const char* known = winHttpErrorText(code);
    // A code found in neither table takes its listed text or the generic one. For example, code 5
    // with no message becomes the generic text followed by " (5)".
    text = known != nullptr ? known : "erro do sistema";
  }
  text += " (" + std::to_string(code) + ")";
  return text;
}

}  // namespace kestrava
