// Standard Base64 (RFC 4648 alphabet, with padding), as stored for protected secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrava {

std::string base64Encode(std::string_view bytes);
// Nothing when the text is not padded standard Base64. Line breaks are skipped, so a value that
// was wrapped by hand still reads.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kestrava
