#include <cstdio>

#include "base/files.h"

namespace kestrava {

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace kestrava
