/*
 * Strips a long-path prefix from a reported final path, testing "\\?\UNC\" before "\\?\", which it
 * also begins with.
 */
#include "transfer/safe_file.h"

namespace kestrava {

std::string plainFinalPath(std::string_view reported) {
  if (reported.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(reported.substr(8));
  if (reported.starts_with("\\\\?\\")) return std::string(reported.substr(4));
  return std::string(reported);
}

}  // namespace kestrava
