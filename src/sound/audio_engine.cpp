#include "sound/audio_engine.h"

#include <condition_variable>
#include <optional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/stop_wait.h"

namespace kestrava {

// One capture's hand-shake with whoever started or stops it.
struct CaptureRun {
  std::optional<Status> setup;  // set once the set-up is over
  bool done = false;            // the task has finished
};

// Shared with the capture task, which may outlive a Stop that returned on its done signal by
// the few instructions after it. Plain mutex and condition variable with untimed waits: the
// MinGW runtime's futures crashed under Wine when captures started and stopped in quick
// succession.
struct AudioEngine::State {
  std::shared_ptr<CaptureSource> source;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::stop_source stop;             // of the running task
  std::shared_ptr<CaptureRun> run;   // of the running (or last) task
  // The last task's thread, joined before the next one starts: a thread created while a
  // detached one is exiting has been seen never to start under Wine.
  std::thread worker;
};

namespace {

void captureTask(const std::shared_ptr<AudioEngine::State>& s, std::stop_token stop,
                 AudioSender send, AudioFailureHandler onFailure,
                 const std::shared_ptr<CaptureRun>& run) {
  auto setUp = [&](Status status) {
    {
      std::lock_guard lock(s->mu);
      run->setup = std::move(status);
    }
    s->cv.notify_all();
  };
  Status ended;
  bool began = false;
  {
    // The stream lives and dies on this thread (its platform set-up is per thread).
    OpenedCapture opened = s->source->open();
    if (!opened.stream) {
      setUp(Error(opened.startError));
      ended = Error(opened.endError);
    } else {
      const MixFormat f = opened.stream->format();
      PcmConverter converter(f);
      logf("🔊 Captura de som iniciada: {} Hz, {} canal(is), {} bits", f.sampleRate, f.channels,
           f.bitsPerSample);
      began = true;
      setUp(Status::Ok());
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
  {
    std::lock_guard lock(s->mu);
    run->done = true;
  }
  s->cv.notify_all();
}

void joinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // a start or stop from the failure handler, on the capture task itself
  } else {
    t.join();
  }
}

}  // namespace

AudioEngine::AudioEngine(std::shared_ptr<CaptureSource> source)
    : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
}

AudioEngine::~AudioEngine() {
  Stop();
  std::thread last;
  {
    std::lock_guard lock(state_->mu);
    last = std::move(state_->worker);
  }
  joinUnlessSelf(last);
}

Status AudioEngine::Start(AudioSender send, AudioFailureHandler onFailure) {
  auto run = std::make_shared<CaptureRun>();
  std::stop_token stop;
  std::thread previous;
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) return Status::Ok();
    state_->running = true;
    state_->stop = std::stop_source();
    state_->run = run;
    stop = state_->stop.get_token();
    previous = std::move(state_->worker);
  }
  // The previous task has left the engine idle; it only has its last instructions to run.
  joinUnlessSelf(previous);
  std::unique_lock lock(state_->mu);
  // Nobody else touches the worker while this capture is marked running.
  state_->worker = std::thread(captureTask, state_, stop, std::move(send), std::move(onFailure), run);
  state_->cv.wait(lock, [&] { return run->setup.has_value(); });
  Status outcome = *run->setup;
  if (!outcome) state_->cv.wait(lock, [&] { return run->done; });
  return outcome;
}

void AudioEngine::Stop() {
  std::stop_source stop;
  std::shared_ptr<CaptureRun> run;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->running) return;
    stop = state_->stop;
    run = state_->run;
  }
  stop.request_stop();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return run->done; });
}

bool AudioEngine::Active() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace kestrava
