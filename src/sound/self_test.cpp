/*
 * Runs the self-test: it starts the engine with a callback that totals bytes and blocks, lets the
 * caller's wait take the three seconds, stops the engine and logs the totals. A failed start is
 * logged and returns before any wait.
 */
#include "sound/self_test.h"

#include <atomic>
#include <cstdint>

#include "base/log.h"

namespace kestrava {

void runAudioSelfTest(AudioEngine& engine, const std::function<void(std::chrono::seconds)>& wait) {
  constexpr std::chrono::seconds kLength{3};
  logf("=== TESTE DE ÁUDIO (3s) ===");
  // Written on the capture task, read here after Stop has waited for it.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> blocks{0};
  Status s = engine.Start([&](std::string_view block) {
    bytes += block.size();
    ++blocks;
  });
  if (!s) {
    logf("AUDIO TESTE: FALHOU — {}", s.error().message());
    return;
  }
  wait(kLength);
  engine.Stop();
  // The rate is the bytes divided by three seconds and by 1024; 1920 bytes gives 0.625.
  logf("AUDIO TESTE: {} bytes em {} blocos ({:.1f} KB/s teóricos)", bytes.load(), blocks.load(),
       static_cast<double>(bytes.load()) / kLength.count() / 1024);
}

}  // namespace kestrava
