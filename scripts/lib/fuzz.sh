# The fuzz build and its targets, shared by scripts/fuzz and scripts/test (sourced, bash).
# Each libFuzzer target NAME is built as build/fuzz/src/<folder>/NAME; its seeds are
# fuzz/corpus/NAME and its dictionary, when it has one, is named in kestrava_fuzz_dict.

kestrava_fuzz_cmake_args=(
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DKESTRAVA_FUZZ=ON -DBUILD_TESTING=OFF
)

# The dictionary of a target (a path), or nothing.
kestrava_fuzz_dict() {
  case $1 in
    socketio_fuzz|session_fuzz) echo "$KESTRAVA_ROOT/fuzz/dict/socketio.dict" ;;
    input_events_fuzz|auth_routes_fuzz|agent_config_store_fuzz|relaunch_handoff_fuzz|process_routes_fuzz|transfer_routes_fuzz) echo "$KESTRAVA_ROOT/fuzz/dict/json.dict" ;;
  esac
}

# "NAME PATH" of every target built in folder $1, sorted by name.
kestrava_fuzz_targets() {
  find "$1/src" -type f -name '*_fuzz' -perm -u+x -printf '%f %p\n' 2>/dev/null | sort
}

# Sanitizer reports stop the target with a crash; leaks count too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs every seed of every target once (no fuzzing); prints one line per target and returns
# non-zero when any seed fails. $1: the fuzz build folder. Sets kestrava_fuzz_passed/failed.
kestrava_fuzz_replay() {
  local dir=$1 name path seeds out rc art
  kestrava_fuzz_passed=0 kestrava_fuzz_failed=0
  while read -r name path; do
    seeds=$KESTRAVA_ROOT/fuzz/corpus/$name
    out=$(mktemp)
    rc=0
    if [[ ! -d $seeds ]]; then
      echo "fuzz: $name has no seed corpus (fuzz/corpus/$name)" >"$out"
      rc=1
    else
      # -runs=0: read and run the corpus, then stop; stdout (the agent's log lines) closed.
      # What libFuzzer keeps of a slow or crashing seed goes to a scratch folder, not the cwd.
      art=$(mktemp -d)
      "$path" -runs=0 -close_fd_mask=1 -artifact_prefix="$art/" "$seeds" >"$out" 2>&1 || rc=$?
      rm -rf "$art"
    fi
    if ((rc == 0)); then
      printf 'fuzz: %-26s %4d seeds replayed\n' "$name" "$(find "$seeds" -type f | wc -l)"
      kestrava_fuzz_passed=$((kestrava_fuzz_passed + 1))
    else
      tail -n 40 "$out"
      printf 'fuzz: %-26s FAILED (rc=%d)\n' "$name" "$rc"
      kestrava_fuzz_failed=$((kestrava_fuzz_failed + 1))
    fi
    rm -f "$out"
  done < <(kestrava_fuzz_targets "$dir")
  ((kestrava_fuzz_passed + kestrava_fuzz_failed > 0)) || { echo "fuzz: no targets in $dir"; kestrava_fuzz_failed=1; }
  ((kestrava_fuzz_failed == 0))
}
