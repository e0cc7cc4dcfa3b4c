# kestrava::turbojpeg — the TurboJPEG API of libjpeg-turbo, in both builds.
#
# win:  the static library cross-built from Debian's libjpeg-turbo source by
#       scripts/lib/build-turbojpeg-mingw.sh into a cache folder (KESTRAVA_TURBOJPEG_MINGW_DIR).
#       Its include folder holds turbojpeg.h alone, so the host's /usr/include never reaches
#       the mingw compiler through this target.
# host: Debian's libturbojpeg0-dev.

if(WIN32)
  if(NOT KESTRAVA_TURBOJPEG_MINGW_DIR)
    # Same folder the build script uses, so a plain configure finds an earlier cache build.
    execute_process(
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/build-turbojpeg-mingw.sh --print-dir
      OUTPUT_VARIABLE _kestrava_tj_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _kestrava_tj_rc ERROR_QUIET)
    if(NOT _kestrava_tj_rc EQUAL 0)
      set(_kestrava_tj_dir "")
    endif()
  else()
    set(_kestrava_tj_dir "${KESTRAVA_TURBOJPEG_MINGW_DIR}")
  endif()
  set(KESTRAVA_TURBOJPEG_MINGW_DIR "${_kestrava_tj_dir}" CACHE PATH
      "libjpeg-turbo cross-built for mingw-w64 (scripts/lib/build-turbojpeg-mingw.sh)")

  set(_kestrava_tj_lib "${KESTRAVA_TURBOJPEG_MINGW_DIR}/lib/libturbojpeg.a")
  set(_kestrava_tj_inc "${KESTRAVA_TURBOJPEG_MINGW_DIR}/include")
  if(NOT EXISTS "${_kestrava_tj_lib}" OR NOT EXISTS "${_kestrava_tj_inc}/turbojpeg.h")
    message(FATAL_ERROR
      "TurboJPEG for mingw-w64 not found in '${KESTRAVA_TURBOJPEG_MINGW_DIR}'. "
      "Run scripts/setup (or scripts/lib/build-turbojpeg-mingw.sh) and pass "
      "-DKESTRAVA_TURBOJPEG_MINGW_DIR=<the folder it prints>.")
  endif()
else()
  find_path(KESTRAVA_TURBOJPEG_INCLUDE_DIR turbojpeg.h)
  find_library(KESTRAVA_TURBOJPEG_LIBRARY NAMES turbojpeg)
  if(NOT KESTRAVA_TURBOJPEG_INCLUDE_DIR OR NOT KESTRAVA_TURBOJPEG_LIBRARY)
    message(FATAL_ERROR "TurboJPEG not found: install libturbojpeg0-dev (scripts/setup).")
  endif()
  set(_kestrava_tj_lib "${KESTRAVA_TURBOJPEG_LIBRARY}")
  set(_kestrava_tj_inc "${KESTRAVA_TURBOJPEG_INCLUDE_DIR}")
endif()

if(NOT TARGET kestrava::turbojpeg)
  add_library(kestrava::turbojpeg UNKNOWN IMPORTED)
  set_target_properties(kestrava::turbojpeg PROPERTIES
    IMPORTED_LOCATION "${_kestrava_tj_lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_kestrava_tj_inc}"
    IMPORTED_LINK_INTERFACE_LANGUAGES C)
endif()

# Compile and link one call through the target, once per build folder, so a wrong library
# (host ELF in the win build, a missing SIMD object) fails at configure time, not in src/.
if(NOT DEFINED CACHE{KESTRAVA_TURBOJPEG_LINKS})
  try_compile(_kestrava_tj_ok
    SOURCE_FROM_CONTENT turbojpeg_check.cpp [[
#include <turbojpeg.h>
int main() {
  tjhandle h = tjInitCompress();
  if (!h) return 1;
  unsigned char px[4 * 3] = {0};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h, px, 2, 0, 2, TJPF_RGB, &jpeg, &size, TJSAMP_420, 65, 0);
  tjFree(jpeg);
  tjDestroy(h);
  return rc == 0 && size > 0 ? 0 : 2;
}
]]
    LINK_LIBRARIES kestrava::turbojpeg
    CXX_STANDARD 20
    OUTPUT_VARIABLE _kestrava_tj_out)
  if(NOT _kestrava_tj_ok)
    message(FATAL_ERROR "TurboJPEG link check failed:\n${_kestrava_tj_out}")
  endif()
  set(KESTRAVA_TURBOJPEG_LINKS TRUE CACHE INTERNAL "kestrava::turbojpeg compiles and links")
  message(STATUS "TurboJPEG: ${_kestrava_tj_lib}")
endif()
