// The -audiotest mode: three seconds of capture, then the figures in the log.
#pragma once

#include <chrono>
#include <functional>

#include "sound/audio_engine.h"

namespace kestrava {

// `wait` is given the test's length (three seconds).
void runAudioSelfTest(AudioEngine& engine,
                      const std::function<void(std::chrono::seconds)>& wait);

}  // namespace kestrava
