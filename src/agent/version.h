// The agent's version, set by the build.
#pragma once

#ifndef KESTRAVA_AGENT_VERSION
#error "KESTRAVA_AGENT_VERSION must be set by the build"
#endif

namespace kestrava {

inline constexpr const char* kAgentVersion = KESTRAVA_AGENT_VERSION;

}  // namespace kestrava
