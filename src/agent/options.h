// The agent's command line: single-word options with one or two dashes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrava {

// Highest frame rate accepted on the command line.
inline constexpr long long kMaxFps = 120;

struct AgentOptions {
  std::string server;
  std::string id;
  std::string key;
  long long quality = 65;
  long long fps = 12;
  bool audiotest = false;
  bool relaunch = false;
  bool winlogon = false;
  bool service = false;
  bool installService = false;
  bool uninstallService = false;
  bool setupServiceIdentity = false;
  std::vector<std::string> rest;  // arguments after the first non-option
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, UsageError };
  Outcome outcome = Outcome::Run;
  AgentOptions options;
  std::string error;  // for UsageError: what was wrong, in Portuguese
};

// Parses the arguments after the program name. `defaultServer` fills `server` when not given.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args,
                                   const std::string& defaultServer);

// Switches that cannot run together in the mode they choose (checked after the service commands,
// which take the run first): the reason, or nothing.
std::optional<std::string> modeConflict(const AgentOptions& options);

// The usage text written to standard error for -h and for a bad command line.
std::string usageText(const std::string& program, const std::string& defaultServer);

}  // namespace kestrava
