// The capture task's loop: drains the stream, converts, and hands out blocks of at least 50 ms.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "sound/capture_source.h"
#include "sound/pcm_converter.h"

namespace kestrava {

// Receives each finished block on the capture task. The bytes stay valid only for the call.
using AudioSender = std::function<void(std::string_view block)>;

inline constexpr std::size_t kAudioBlockBytes = 1600;
inline constexpr std::chrono::milliseconds kAudioIdleSleep{20};

// Returns when `stop` is requested (after sending what is pending, if at least one sample) or at
// the first failing call of the stream, with its text; pending bytes are dropped then. `idle`
// sleeps while no packet waits and returns early on a stop.
Status runCaptureLoop(CaptureStream& stream, PcmConverter& converter, std::stop_token stop,
                      const AudioSender& send,
                      const std::function<void(std::chrono::milliseconds, const std::stop_token&)>&
                          idle);

}  // namespace kestrava
