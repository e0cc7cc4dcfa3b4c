#!/usr/bin/env bash
# Makes certificates for the local signalling server.
#
#   gen-cert.sh OUTDIR                 a fresh test CA (ca.pem, ca.key) and a
#                                      localhost certificate it signed
#                                      (server.pem, server.key)
#   gen-cert.sh --self-signed OUTDIR   only server.pem/server.key, self-signed,
#                                      for the "untrusted certificate" case
#
# The server certificate names DNS:localhost, IP:127.0.0.1 and IP:::1.
# Every CA gets a random suffix in its name so that CAs of parallel runs can
# sit in one trust store without being mistaken for each other.
set -euo pipefail

usage() {
  echo "usage: $0 [--self-signed] OUTDIR" >&2
  exit 2
}

mode=ca
case "${1:-}" in
  --self-signed) mode=self; shift ;;
  -h|--help) usage ;;
esac
[[ $# -eq 1 && -n "$1" ]] || usage
out=$1
days=${KESTRAVA_CERT_DAYS:-30}

command -v openssl >/dev/null || { echo "$0: openssl not found" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tag=$(openssl rand -hex 4)

# A config of our own, so the system's openssl.cnf defaults cannot add or
# duplicate extensions.
cat >"$work/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[self_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
EOF

newkey() {
  (umask 077; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null)
}
serial() {
  echo "0x$(openssl rand -hex 16)"
}

if [[ $mode == self ]]; then
  newkey "$work/server.key"
  openssl req -new -x509 -config "$work/openssl.cnf" -key "$work/server.key" \
    -subj "/CN=localhost/O=Kestrava untrusted test $tag" -extensions self_ext \
    -set_serial "$(serial)" -days "$days" -sha256 -out "$work/server.pem"
  install -m 600 "$work/server.key" "$out/server.key"
  install -m 644 "$work/server.pem" "$out/server.pem"
  exit 0
fi

newkey "$work/ca.key"
openssl req -new -x509 -config "$work/openssl.cnf" -key "$work/ca.key" \
  -subj "/CN=Kestrava Test CA $tag/O=Kestrava test" -extensions ca_ext \
  -set_serial "$(serial)" -days "$days" -sha256 -out "$work/ca.pem"

newkey "$work/server.key"
openssl req -new -config "$work/openssl.cnf" -key "$work/server.key" \
  -subj "/CN=localhost/O=Kestrava test" -out "$work/server.csr"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -set_serial "$(serial)" -days "$days" -sha256 \
  -extfile "$work/openssl.cnf" -extensions server_ext -out "$work/server.pem" 2>/dev/null

openssl verify -CAfile "$work/ca.pem" "$work/server.pem" >/dev/null

install -m 600 "$work/ca.key" "$out/ca.key"
install -m 644 "$work/ca.pem" "$out/ca.pem"
install -m 600 "$work/server.key" "$out/server.key"
install -m 644 "$work/server.pem" "$out/server.pem"
