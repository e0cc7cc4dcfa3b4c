// Facts of the process's environment, in UTF-8.
#pragma once

#include <string>

namespace kestrava {

std::string envVar(const char* name);  // empty when unset
std::string executableDir();           // empty when unknown
std::string systemTempDir();

}  // namespace kestrava
