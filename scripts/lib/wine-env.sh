# Wine for one run (sourced, bash; needs scripts/lib/common.sh first).
#
#   kestrava_wine_env <folder> [--reuse]
#
# Creates a fresh prefix in <folder>/prefix with HOME in <folder>/home (with --reuse, keeps one
# that an earlier call finished there), starts an Xvfb display
# of its own unless DISPLAY is set (or KESTRAVA_XVFB=1 forces one), and exports WINEPREFIX,
# WINEDEBUG, WINEDLLOVERRIDES, HOME, DISPLAY and KESTRAVA_WINE (the loader for 64-bit PE files),
# and starts the run's PulseAudio server (kestrava_pulse_start).
# The display, the sound server and the prefix's wineserver are stopped at exit.

# Wine 8 from Debian: /usr/bin/wine picks the 64-bit loader when wine32 is absent, and stays
# quiet about the missing wine32 only with WINEDEBUG=-all.
_kestrava_find_wine() {
  local w
  for w in "${KESTRAVA_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    [[ -n $w && -x $w ]] && { printf '%s\n' "$w"; return 0; }
  done
  return 1
}

# Xvfb picks a free display number itself (-displayfd): no race with other runs.
kestrava_start_xvfb() {
  local dfile pid i num=""
  dfile=$(mktemp "${TMPDIR:-/tmp}/kestrava-xvfb.XXXXXX")
  Xvfb -displayfd 9 -screen 0 "${KESTRAVA_XVFB_SCREEN:-1280x800x24}" -nolisten tcp -noreset \
    9>"$dfile" >/dev/null 2>&1 &
  pid=$!
  kestrava_on_exit "kestrava_stop_pid $pid"
  for ((i = 0; i < 100; i++)); do
    num=$(tr -dc 0-9 <"$dfile")
    [[ -n $num ]] && xdpyinfo -display ":$num" >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || { rm -f "$dfile"; kestrava_die "Xvfb did not start"; }
    num=""
    sleep 0.1
  done
  rm -f "$dfile"
  [[ -n $num ]] || kestrava_die "Xvfb did not answer within 10 s"
  export DISPLAY=":$num"
  KESTRAVA_XVFB_PID=$pid
}

# A PulseAudio server of the run's own (in XDG_RUNTIME_DIR, which kestrava_wine_env sets), so that
# Wine has sound devices: a null sink as the default playback device, playing a 1 kHz sine whose
# peak is KESTRAVA_TEST_TONE_AMPLITUDE of full scale, and the sink's monitor as the default
# recording device (it hears the tone at the sink's real-time pace; module-sine-source delivers
# in bursts seconds apart).
# Stopped by its PID at exit. Without pulseaudio installed, Wine simply has no sound devices.
kestrava_pulse_start() {
  command -v pulseaudio >/dev/null || { kestrava_log "pulseaudio not installed: Wine runs without sound devices"; return 0; }
  local dir=$XDG_RUNTIME_DIR pid i
  mkdir -p "$dir"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --disable-shm=true \
    --log-target=file:"$dir/pulseaudio.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=kestrava_null" \
    --load="module-sine sink=kestrava_null frequency=1000" \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  kestrava_on_exit "kestrava_stop_pid $pid"
  for ((i = 0; i < 100; i++)); do
    pactl info >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || kestrava_die "pulseaudio did not start (see $dir/pulseaudio.log)"
    sleep 0.1
  done
  pactl set-default-sink kestrava_null >/dev/null && pactl set-default-source kestrava_null.monitor >/dev/null ||
    kestrava_die "pulseaudio did not answer within 10 s"
  # module-sine plays at half of full scale.
  export KESTRAVA_TEST_TONE_AMPLITUDE=0.5
}

# Stops the prefix's wineserver and with it every Wine process of this prefix (and only those).
kestrava_wine_stop() {
  [[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || return 0
  WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$WINEPREFIX wineserver -w >/dev/null 2>&1 || true
}

# Keeps one Wine server and its desktop running for the whole run, started with no pipe attached.
# Otherwise the first Wine program after an idle spell starts them itself, they inherit its
# standard handles (so whoever waits for that program's output waits for them), and a program
# that starts while the previous server is shutting down can fail at once.
_kestrava_wine_serve() {
  wineserver -p </dev/null >/dev/null 2>&1
  "$KESTRAVA_WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

kestrava_wine_env() {
  local base=$1 reuse=${2:-}
  mkdir -p "$base/home" "$base/tmp"
  export WINEPREFIX="$base/prefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  export HOME="$base/home"
  export XDG_RUNTIME_DIR="$base/tmp"
  kestrava_pulse_start
  export KESTRAVA_WINE
  KESTRAVA_WINE=$(_kestrava_find_wine) || kestrava_die "wine not found (run scripts/setup)"
  # Wine's own launcher scripts look for the loader here.
  export WINELOADER=$KESTRAVA_WINE

  if [[ -z ${DISPLAY:-} || ${KESTRAVA_XVFB:-0} == 1 ]]; then
    kestrava_start_xvfb
  fi

  kestrava_on_exit "kestrava_wine_stop"
  if [[ $reuse == --reuse && -f $WINEPREFIX/.kestrava-ready ]]; then
    _kestrava_wine_serve
    return 0
  fi
  local start=$SECONDS
  rm -rf "$WINEPREFIX"
  "$KESTRAVA_WINE" wineboot -i >"$base/wineboot.log" 2>&1 ||
    { cat "$base/wineboot.log" >&2; kestrava_die "wineboot failed"; }
  # Until the first boot's wineserver is gone the service database stays locked.
  wineserver -w
  # Without a window manager every hide of a managed window stalls for 2 s.
  "$KESTRAVA_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
    >>"$base/wineboot.log" 2>&1 || { cat "$base/wineboot.log" >&2; kestrava_die "wine reg add failed"; }
  wineserver -w
  touch "$WINEPREFIX/.kestrava-ready"
  _kestrava_wine_serve
  kestrava_log "wine prefix ready in $((SECONDS - start)) s ($WINEPREFIX, DISPLAY=$DISPLAY)"
}
