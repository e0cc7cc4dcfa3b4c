// One sound capture at a time: Start runs the capture task and waits for its set-up, Stop asks
// it to end and waits for the last block, Active says whether it runs. Start, Stop and Active
// may be called from any thread and never hold the lock while waiting.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "sound/capture_loop.h"
#include "sound/capture_source.h"

namespace kestrava {

// Called on the capture task when the capture ends by itself after it had started (the engine
// is idle again by then).
using AudioFailureHandler = std::function<void(const Error& error)>;

class AudioEngine {
 public:
  explicit AudioEngine(std::shared_ptr<CaptureSource> source);
  // Stops a running capture.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // While a capture runs: no error at once, and the running capture keeps its sender. Otherwise
  // the set-up's error (the engine is idle again when it returns) or none once capture began.
  Status Start(AudioSender send, AudioFailureHandler onFailure = nullptr);
  // Returns once the running capture, if any, has sent its last block and cleaned up.
  void Stop();
  bool Active() const;

  // Shared by the engine and its capture task (defined in the .cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrava
