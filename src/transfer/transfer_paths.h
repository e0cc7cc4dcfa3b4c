// The Windows path rules of the file transfer, the drive roots and the transfer folder. The rules
// are portable; reading the system is per platform.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava {

// "A:\" for bit 0 up to "Z:\" for bit 25, in ascending order.
std::vector<std::string> drivesFromMask(std::uint32_t mask);

// Lexical cleaning of a Windows path: slashes become backslashes, separators collapse, "."
// elements go, "x\.." pairs go, ".." right after a root goes, and a trailing separator goes
// except at a root ("C:\" stays). The volume ("C:", "\\host\share") is kept as written.
std::string cleanWindowsPath(std::string_view path);
// The non-empty parts joined with backslashes, then cleaned; empty when every part is.
std::string joinWindowsPath(std::initializer_list<std::string_view> parts);

// The transfer folder: KESTRAVA_TRANSFERS_DIR exactly as set; else PUBLIC\Kestrava_Transfers;
// else <profile>\Downloads\Kestrava_Transfers, the profile being USERPROFILE or, when that is
// empty, `home()`.
std::string transfersDirFrom(const std::function<std::string(const char*)>& env,
                             const std::function<std::string()>& home);

#ifdef _WIN32
// The drive roots present (GetLogicalDrives); empty when the mask cannot be read.
std::vector<std::string> listDrives();
// transfersDirFrom on this process's environment and profile folder.
std::string defaultTransfersDir();
#endif

}  // namespace kestrava
