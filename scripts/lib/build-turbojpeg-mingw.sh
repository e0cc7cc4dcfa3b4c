#!/usr/bin/env bash
# Cross-builds libjpeg-turbo (static, with SIMD) for the mingw-w64 build from Debian's own
# source package, into a cache folder outside the source tree. Prints the install folder.
#
#   build-turbojpeg-mingw.sh [--print-dir]
#
# Env: KESTRAVA_CACHE (default /var/cache/kestrava).
set -euo pipefail

cache_root=${KESTRAVA_CACHE:-/var/cache/kestrava}
print_only=0
[[ ${1:-} == --print-dir ]] && print_only=1

log() { printf 'turbojpeg-mingw: %s\n' "$*" >&2; }

# Version of the Debian source package (with its epoch); the host's libturbojpeg0-dev comes
# from the same one, so both builds compile against the same API.
full_version() {
  local v
  v=$(dpkg-query -W -f='${source:Version}' libturbojpeg0-dev 2>/dev/null || true)
  if [[ -z $v ]]; then
    v=$(apt-cache showsrc libjpeg-turbo 2>/dev/null | awk '/^Version:/ {print $2; exit}')
  fi
  [[ -n $v ]] || { log "cannot tell the libjpeg-turbo version (is libturbojpeg0-dev installed?)"; return 1; }
  printf '%s\n' "$v"
}

full=$(full_version)
# The folder name drops the epoch but keeps the Debian revision: a new upload gets a new folder.
version=${full#*:}
prefix="$cache_root/turbojpeg-mingw-$version"
stamp="$prefix/.kestrava-built"

if [[ $print_only == 1 ]]; then
  printf '%s\n' "$prefix"
  exit 0
fi
if [[ -f $stamp ]]; then
  printf '%s\n' "$prefix"
  exit 0
fi

# deb-src for bookworm main, with the same mirror and keyring as the binary entry.
ensure_deb_src() {
  if apt-get source --print-uris libjpeg-turbo >/dev/null 2>&1; then
    return 0
  fi
  local f=/etc/apt/sources.list.d/kestrava-debian-src.sources
  if [[ ! -f $f ]]; then
    log "adding $f"
    cat >"$f" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  apt-get update -qq >/dev/null
}

for tool in x86_64-w64-mingw32-gcc-posix nasm cmake ninja dpkg-source; do
  command -v "$tool" >/dev/null || { log "missing $tool (run scripts/setup)"; exit 1; }
done

# One build at a time per cache folder; a second caller waits and then finds the stamp.
mkdir -p "$cache_root"
exec {lock_fd}>"$cache_root/.turbojpeg-mingw.lock"
flock "$lock_fd"
if [[ -f $stamp ]]; then
  printf '%s\n' "$prefix"
  exit 0
fi

ensure_deb_src

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrava-turbojpeg.XXXXXX")
trap 'rm -rf "$work"' EXIT

start=$SECONDS
log "fetching source libjpeg-turbo=$full"
# apt-get downloads as the unprivileged _apt user; give it a folder it may write.
chmod 755 "$work"
mkdir -m 755 "$work/src"
if id _apt >/dev/null 2>&1; then chown _apt "$work/src"; fi
(cd "$work/src" && apt-get source -qq "libjpeg-turbo=$full" >/dev/null) ||
  { log "apt-get source libjpeg-turbo=$full failed"; exit 1; }
srcdir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n1)
[[ -n $srcdir ]] || { log "source folder not found"; exit 1; }

cat >"$work/toolchain.cmake" <<'TC'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
TC

log "building (mingw-w64, static, SIMD)"
staging="$prefix.partial"
rm -rf "$staging"
cmake -S "$srcdir" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$staging" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_SIMD=ON \
  -DREQUIRE_SIMD=ON -DWITH_JAVA=OFF -DCMAKE_ASM_NASM_COMPILER=nasm \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j2 --target turbojpeg-static jpeg-static \
  >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }

mkdir -p "$staging/lib" "$staging/include"
cp "$work/build/libturbojpeg.a" "$work/build/libjpeg.a" "$staging/lib/"
cp "$srcdir/turbojpeg.h" "$staging/include/"
cp "$srcdir/LICENSE.md" "$srcdir/README.ijg" "$staging/" 2>/dev/null || true
printf '%s\n' "$version" >"$staging/.kestrava-built"
rm -rf "$prefix"
mv "$staging" "$prefix"
log "built in $((SECONDS - start)) s: $prefix"
printf '%s\n' "$prefix"
