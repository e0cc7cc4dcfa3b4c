// The sound's part of a session: audio:set turns capture on and off and answers audio:status.
#pragma once

#include <string>
#include <vector>

#include "session/agent_window.h"
#include "session/router.h"
#include "sound/audio_engine.h"

namespace kestrava {

struct SoundRouteDeps {
  AudioEngine& engine;
  AgentWindow& window;
  std::string accessId;
};

std::vector<EventRoute> soundRoutes(SoundRouteDeps deps);

}  // namespace kestrava
