// The relaunch handoff: the server address, access ID and one-time password passed from an agent
// to the elevated copy of itself it starts, in a small file protected for the current user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/secret_protector.h"

namespace kestrava {

inline constexpr const char* kRelaunchHandoffName = "relaunch-handoff.bin";
// The copy starts within seconds of the write; anything older was left by a crash and must not
// hand an old password to a later start.
inline constexpr std::chrono::minutes kLaunchHandoffMaxAge{10};

struct LaunchHandoff {
  std::string server;
  std::string id;
  std::string key;
  bool operator==(const LaunchHandoff&) const = default;
};

// The data folder joined with relaunch-handoff.bin (the folder is probed anew at each call).
std::string relaunchHandoffPath();

struct LaunchHandoffFiles {
  std::shared_ptr<SecretProtector> protector;
  std::function<std::string()> path;
};

// The current user's handoff file and protector. Windows only (the protector is DPAPI).
LaunchHandoffFiles systemLaunchHandoffFiles();

// Compact JSON, members server, id, key in this order.
std::string encodeLaunchHandoff(const LaunchHandoff& handoff);
// The handoff in `json`, or nothing when it is not an object of three strings whose id and key
// are not empty (an empty server is valid).
std::optional<LaunchHandoff> decodeLaunchHandoff(std::string_view json);

// Writes the handoff under a fresh temporary name (a leftover one is removed first, never
// reused) and renames it over the handoff file.
Status writeLaunchHandoff(const LaunchHandoffFiles& files, const LaunchHandoff& handoff);

// Takes the handoff for this process and removes it. The file is first renamed to a name of this
// process's own, so that of two starts at most one gets it, and a file that cannot be removed is
// never read again. Nothing when there is none, it cannot be claimed, it is older than
// kLaunchHandoffMaxAge, or it does not decode (an unprotect failure is logged).
std::optional<LaunchHandoff> consumeLaunchHandoff(const LaunchHandoffFiles& files);

// Removes any handoff file, and what an interrupted write or claim left beside it.
void discardLaunchHandoff(const LaunchHandoffFiles& files);

}  // namespace kestrava
