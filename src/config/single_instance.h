// The per-session marker of a running agent.
#pragma once

namespace kestrava {

// Creates the named mutex Local\KestravaAgent-<session> and keeps it for the life of the
// process. Always true: a second agent in the session (an elevated relaunch among them) is let
// through. Windows only.
bool acquireSingleInstance();

}  // namespace kestrava
