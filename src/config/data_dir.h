// The per-user data folder and the few environment facts it is built from.
#pragma once

#include <string>

#include "base/environment.h"

namespace kestrava {

// The user's data folder (LOCALAPPDATA, else APPDATA, joined with TALVEX\Kestrava), created if
// needed and probed for writing; else the executable's folder; else TEMP\TALVEX-Kestrava.
// Evaluated anew at every call.
std::string agentDataDir();

// True when a file can be created (or opened) for writing in the folder.
bool passesWriteProbe(const std::string& dir);

}  // namespace kestrava
