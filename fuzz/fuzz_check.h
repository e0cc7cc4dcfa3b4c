// The one assertion of the fuzz targets: a property that fails stops the run with a message
// (libFuzzer keeps the input that did it).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kestrava::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace kestrava::fuzz
