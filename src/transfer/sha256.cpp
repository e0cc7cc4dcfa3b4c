/*
 * Turns running SHA-256 state into lower-case hex, either for one buffer or by reading the digest
 * and then resetting the hasher.
 */
#include "transfer/sha256.h"

namespace kestrava {

std::string TransferSha256::finishHex() {
  std::string hex = h_.hexSoFar();
  h_ = RunningSha256();
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  RunningSha256 h;
  h.update(bytes);
  return h.hexSoFar();
}

}  // namespace kestrava
