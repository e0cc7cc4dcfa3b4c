// The Windows path rules the clipboard shares with the file transfer: the transfer's cleaning,
// and the test for a drive root or a system folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "clipboard/clipboard.h"

namespace kestrava {

// True for a path that cleans to at most three bytes (a drive root) and for a path equal to, or
// under, one of the folders WINDIR, ProgramFiles, ProgramFiles(x86) and ProgramData, compared
// case-insensitively element by element. `env` reads a variable.
bool isSystemFolderPath(std::string_view path, const std::function<std::string(const char*)>& env);

// The rules with this process's environment.
PathRules hostPathRules();

}  // namespace kestrava
