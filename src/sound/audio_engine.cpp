#include "sound/audio_engine.h"

#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/stop_wait.h"

namespace kestrava {

// Shared with the capture task, which may outlive a Stop that returned on its done signal by
// the few instructions after it.
struct AudioEngine::State {
  std::shared_ptr<CaptureSource> source;
  mutable std::mutex mu;
  bool running = false;
  std::stop_source stop;            // of the running task
  std::shared_future<void> done;    // ready once the running task has finished
};

namespace {

void captureTask(const std::shared_ptr<AudioEngine::State>& s, std::stop_token stop,
                 AudioSender send, AudioFailureHandler onFailure, std::promise<Status> setup,
                 std::promise<void> done) {
  Status ended;
  bool began = false;
  {
    // The stream lives and dies on this thread (its platform set-up is per thread).
    OpenedCapture opened = s->source->open();
    if (!opened.stream) {
      setup.set_value(Error(opened.startError));
      ended = Error(opened.endError);
    } else {
      const MixFormat f = opened.stream->format();
      PcmConverter converter(f);
      logf("🔊 Captura de som iniciada: {} Hz, {} canal(is), {} bits", f.sampleRate, f.channels,
           f.bitsPerSample);
      began = true;
      setup.set_value(Status::Ok());
      ended = runCaptureLoop(*opened.stream, converter, stop, send,
                             [](std::chrono::milliseconds d, const std::stop_token& st) {
                               sleepForOrStopped(d, st);
                             });
    }
  }
  if (!ended) logf("❌ Áudio encerrado: {}", ended.error().message());
  {
    std::lock_guard lock(s->mu);
    s->running = false;
  }
  // Idle before the handler runs, so that whoever it tells can start again at once.
  if (began && !ended && onFailure) onFailure(ended.error());
  done.set_value();
}

}  // namespace

AudioEngine::AudioEngine(std::shared_ptr<CaptureSource> source)
    : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
}

AudioEngine::~AudioEngine() { Stop(); }

Status AudioEngine::Start(AudioSender send, AudioFailureHandler onFailure) {
  std::promise<Status> setup;
  std::future<Status> setupResult = setup.get_future();
  std::promise<void> done;
  std::shared_future<void> doneResult = done.get_future().share();
  std::stop_token stop;
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) return Status::Ok();
    state_->running = true;
    state_->stop = std::stop_source();
    state_->done = doneResult;
    stop = state_->stop.get_token();
  }
  std::thread(captureTask, state_, stop, std::move(send), std::move(onFailure), std::move(setup),
              std::move(done))
      .detach();
  Status outcome = setupResult.get();
  if (!outcome) doneResult.wait();
  return outcome;
}

void AudioEngine::Stop() {
  std::stop_source stop;
  std::shared_future<void> done;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->running) return;
    stop = state_->stop;
    done = state_->done;
  }
  stop.request_stop();
  done.wait();
}

bool AudioEngine::Active() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace kestrava
