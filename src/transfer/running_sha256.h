// SHA-256 whose value can be read at any point of the stream without ending it: the first
// protocol sends the hash of everything so far with every chunk. Portable and copyable (the
// security subsystem's hash sits behind the platform's provider and cannot be read mid-stream).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrava {

class RunningSha256 {
 public:
  // Best: the processor's SHA instructions where it has them (about ten times the speed of the
  // portable rounds), else the portable rounds, which tests can also ask for by name.
  enum class Engine { Best, Portable };
  explicit RunningSha256(Engine engine = Engine::Best);
  // Whether this processor has the SHA instructions Engine::Best uses.
  static bool hasShaInstructions();

  void update(std::string_view data);
  // Lower-case hexadecimal of the bytes so far; the stream goes on.
  std::string hexSoFar() const;

 private:
  void blocks(const std::uint8_t* p, std::size_t count);
  std::array<std::uint32_t, 8> h_;
  bool fast_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace kestrava
