// SHA-256 of the transfer's chunks and files, portable so both builds hash alike.
#pragma once

#include <string>
#include <string_view>

#include "transfer/running_sha256.h"

namespace kestrava {

class TransferSha256 {
 public:
  void update(std::string_view bytes) { h_.update(bytes); }
  // Lower-case hexadecimal of the digest; the hasher starts over afterwards.
  std::string finishHex();

 private:
  RunningSha256 h_;
};

// 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace kestrava
