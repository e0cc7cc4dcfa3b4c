// Shared by the platform halves of crypto.h; not part of its interface.
#pragma once

#include <string_view>

namespace kestrava::crypto_internal {

// Logs the failed call with its detail and stops the process.
[[noreturn]] void Fatal(std::string_view what, std::string_view detail);

}  // namespace kestrava::crypto_internal
