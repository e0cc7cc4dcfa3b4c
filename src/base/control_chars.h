// Text that arrives from outside (a technician's name, a reason, a file name) may carry control
// characters; written as received, a line break in it would forge a log line or reshape a label.
#pragma once

#include <string>
#include <string_view>

namespace kestrava {

// Every control character (C0, DEL, and the C1 range U+0080..U+009F of UTF-8) written as a
// visible escape: "\n", "\r", "\t", "\x1b" for the other one-byte ones, "\u0085" for C1.
// Everything else, backslashes and invalid UTF-8 included, is kept byte for byte.
std::string EscapeControlChars(std::string_view text);

// Every control character, as above, replaced by one blank.
std::string ControlCharsToSpaces(std::string_view text);

}  // namespace kestrava
