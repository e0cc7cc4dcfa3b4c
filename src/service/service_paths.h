// Where the service keeps its things, and how its command lines are written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrava {

inline constexpr const char* kServiceName = "KestravaAgent";
inline constexpr const char* kServiceDisplayName = "Kestrava Agent (TALVEX Tecnologia)";
inline constexpr const char* kServiceDescription =
    "Mantém o acesso remoto Kestrava disponível no boot, inclusive na tela de login, com a "
    "identidade administrativa da máquina.";
inline constexpr const char* kServiceIdentityFile = "service-identity.json";
inline constexpr const char* kServiceLogFile = "service.log";

using EnvLookup = std::function<std::string(const char*)>;

// KESTRAVA_SERVICE_DIR (trimmed) when set, else ProgramData\TALVEX\Kestrava\service.
std::string serviceDataDir(const EnvLookup& env);
std::string serviceIdentityPath(const std::string& serviceDir);

// One argument written so that CommandLineToArgvW reads it back unchanged.
std::string quoteWindowsArg(std::string_view arg);
// What the service manager runs: the executable (quoted when needed) and "-service".
std::string serviceCommandLine(std::string_view exePath);
// What the service launches in a session: the executable always quoted, then the arguments.
std::string agentLaunchCommandLine(std::string_view exePath, std::string_view args);

// Where install puts the copy that the service runs: a folder that only administrators can
// change, so that nobody else can swap what runs as SYSTEM.
std::string installedExecutablePath(const EnvLookup& env, std::string_view exeFileName);

// Windows paths name the same file in any letter case and with either separator.
bool sameWindowsPath(std::string_view a, std::string_view b);

}  // namespace kestrava
