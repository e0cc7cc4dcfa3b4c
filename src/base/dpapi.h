#pragma once
// The operating system's data protection (DPAPI on Windows): bytes sealed for this user, or for
// any process of this machine. The error carries the system's own text.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrava {

enum class DpapiScope { User, Machine };

Result<std::string> dpapiProtect(std::string_view plain, DpapiScope scope);
Result<std::string> dpapiUnprotect(std::string_view blob, DpapiScope scope);

}  // namespace kestrava
