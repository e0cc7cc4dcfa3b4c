// UTF-8 inside, UTF-16 only at the Win32 call: the one pair of conversion helpers.
#pragma once

#include <string>
#include <string_view>

namespace kestrava {

#ifdef _WIN32
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's text for a Win32 error code (FormatMessageW), without the trailing line break.
std::string SystemErrorText(unsigned long code);
#endif

// Leading and trailing ASCII white space removed.
std::string TrimSpace(std::string_view s);
// ASCII letters in upper case; other bytes unchanged.
std::string ToUpperAscii(std::string_view s);

}  // namespace kestrava
