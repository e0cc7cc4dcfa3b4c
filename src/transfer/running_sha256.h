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
  RunningSha256();
  void update(std::string_view data);
  // Lower-case hexadecimal of the bytes so far; the stream goes on.
  std::string hexSoFar() const;

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace kestrava
