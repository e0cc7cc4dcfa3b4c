// The Windows path rules of the file transfer, the drive roots and the transfer folder. The rules
// are portable; reading the system is per platform.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// The base name as Windows path rules give it: the last element after trailing separators, never
// the drive; "." for an empty path and "\\" for one made only of separators or of a drive.
std::string windowsBaseName(std::string_view path);

// What the path rules read from the system, gathered once.
struct PathFacts {
  std::string desktop;                     // <profile>\Desktop
  std::vector<std::string> systemFolders;  // WINDIR, ProgramFiles, ProgramFiles(x86), ProgramData
};
PathFacts pathFactsFrom(const std::function<std::string(const char*)>& env,
                        const std::function<std::string()>& home);

inline constexpr const char* kRelativePathDenied = "ACESSO NEGADO: Caminho relativo não permitido";

// A folder or file path from the technician: empty means the Desktop (unchecked); otherwise the
// cleaned path, refused when it still holds ".." anywhere.
Result<std::string> sanitizePath(std::string_view path, const PathFacts& facts);

// The text test: a drive root or anything of at most 3 bytes, or a path equal to or inside one
// of the system folders (case-insensitive, whole elements). It sees text only: callers that act
// on a folder test its full and final paths too.
bool isSystemPath(std::string_view path, const std::vector<std::string>& systemFolders);

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with superscript 1-3), CONIN$, CONOUT$: names that open
// a device wherever they are, in any case, also with an extension and trailing dots or spaces.
bool isReservedDeviceName(std::string_view name);

// Windows drops trailing dots and spaces of a name when it creates it, so a name that keeps them
// would not be the name written.
std::string stripTrailingDotsAndSpaces(std::string_view name);

// The name of an uploaded file: its base name (either separator), reserved characters as "_",
// control characters removed, white space trimmed, trailing dots and spaces dropped. Empty when
// nothing usable is left; device names are the caller's to handle.
std::string sanitizeFileName(std::string_view name);

// A reserved device name made harmless by a leading "_"; other names unchanged.
std::string defuseDeviceName(std::string name);

// The checks of a new folder's name, already trimmed, in the order their messages take.
Status checkNewFolderName(std::string_view trimmedName);

#ifdef _WIN32
// The drive roots present (GetLogicalDrives); empty when the mask cannot be read.
std::vector<std::string> listDrives();
// transfersDirFrom on this process's environment and profile folder.
std::string defaultTransfersDir();
// pathFactsFrom on this process's environment and profile folder.
PathFacts systemPathFacts();
#endif

}  // namespace kestrava
