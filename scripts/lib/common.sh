# Shared by scripts/setup, scripts/test and scripts/run (sourced, bash).
#
# One EXIT trap for the whole script: pieces register their clean-up with kestrava_on_exit and
# it runs in reverse order, also after Ctrl+C or a TERM.

KESTRAVA_ROOT=${KESTRAVA_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
KESTRAVA_CACHE=${KESTRAVA_CACHE:-/var/cache/kestrava}
export KESTRAVA_ROOT KESTRAVA_CACHE

kestrava_log() { printf '[%s] %s\n' "${KESTRAVA_LOG_TAG:-kestrava}" "$*" >&2; }
kestrava_die() { kestrava_log "error: $*"; exit 1; }

# scripts/run and scripts/test install packages and put a test CA into the host trust store:
# without root they would fail halfway, after a long build. $1: the command, as the user typed it.
kestrava_require_root() {
  [[ $(id -u) == 0 ]] && return 0
  kestrava_die "$1 must run as root (sudo $1): it installs packages and puts a test CA into the host trust store for the run"
}

declare -a _kestrava_exit_cmds=()

kestrava_on_exit() { _kestrava_exit_cmds+=("$1"); }

_kestrava_run_exit() {
  local rc=$? i
  trap - EXIT INT TERM
  for ((i = ${#_kestrava_exit_cmds[@]} - 1; i >= 0; i--)); do
    eval "${_kestrava_exit_cmds[i]}" || true
  done
  exit "$rc"
}
trap _kestrava_run_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Stops one process we started: TERM, up to 5 s of grace, then KILL.
kestrava_stop_pid() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# kestrava_tmpdir VAR tag: a temporary folder, removed at exit, into variable VAR.
# (Not through $(...): a registration made in a subshell would be lost.)
kestrava_tmpdir() {
  local -n _out=$1
  _out=$(mktemp -d "${TMPDIR:-/tmp}/kestrava-$2.XXXXXX")
  kestrava_on_exit "rm -rf '$_out'"
}

# Test certificates: a CA and a server certificate for localhost, into folder $1
# (ca.pem, ca.key, server.pem, server.key). Uses tools/gen-cert.sh when the tree has it.
kestrava_make_certs() {
  local dir=$1
  mkdir -p "$dir"
  if [[ -x $KESTRAVA_ROOT/tools/gen-cert.sh ]]; then
    "$KESTRAVA_ROOT/tools/gen-cert.sh" "$dir" >/dev/null
  else
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestrava Test CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -CAcreateserial -days 2 -out "$dir/server.pem" \
      -extfile <(printf '%s\n' 'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature,keyEncipherment' \
                  'extendedKeyUsage=serverAuth' 'subjectAltName=DNS:localhost') 2>/dev/null
    rm -f "$dir/server.csr" "$dir/ca.srl"
  fi
  chmod 600 "$dir/ca.key" "$dir/server.key"
  for f in ca.pem ca.key server.pem server.key; do
    [[ -s $dir/$f ]] || kestrava_die "certificate generation left no $dir/$f"
  done
}

# Adds a CA to the host trust store (which Wine reads) until the script exits.
kestrava_ca_install() {
  local pem=$1 id
  id=${2:-$$-$RANDOM}
  local dst=/usr/local/share/ca-certificates/kestrava-test-$id.crt
  [[ $(id -u) == 0 ]] || kestrava_die "adding a CA to the trust store needs root"
  install -m 644 "$pem" "$dst"
  kestrava_on_exit "kestrava_ca_remove '$dst'"
  _kestrava_update_ca || kestrava_die "update-ca-certificates failed"
  KESTRAVA_CA_INSTALLED=$dst
}

kestrava_ca_remove() {
  local dst=$1
  [[ -f $dst ]] || return 0
  local name
  name=$(basename "$dst" .crt)
  rm -f "$dst"
  # update-ca-certificates drops the certificate from the bundle but leaves its links behind.
  find /etc/ssl/certs -maxdepth 1 -type l \( -lname "$name.pem" -o -lname "$dst" \) -delete 2>/dev/null || true
  _kestrava_update_ca || true
}

# Several runs may change the store at once; update-ca-certificates is not safe against that.
_kestrava_update_ca() {
  flock /run/lock/kestrava-ca.lock update-ca-certificates >/dev/null 2>&1
}
