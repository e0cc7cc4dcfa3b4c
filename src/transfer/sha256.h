// SHA-256 of the transfer's chunks and files, portable so both builds hash alike.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrava {

class TransferSha256 {
 public:
  TransferSha256();
  void update(std::string_view bytes);
  // Lower-case hexadecimal of the digest; the hasher starts over afterwards.
  std::string finishHex();

 private:
  void block(const unsigned char* p);
  std::array<std::uint32_t, 8> h_;
  unsigned char buf_[64];
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

// 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace kestrava
