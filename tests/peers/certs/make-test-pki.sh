#!/usr/bin/env bash
# The tests' certificates, in one place: Kamailio's TLS listener and the provider fake's HTTPS
# server both use them.
#
#   make-test-pki.sh DIR [--self-signed] [NAME...]
#
# writes into DIR
#   ca.pem, ca.key          a test CA
#   server.pem, server.key  a server certificate for 127.0.0.1, ::1, localhost and each NAME (DNS),
#                           signed by the CA; with --self-signed it signs itself instead (same
#                           names), so a client that trusts only ca.pem refuses it.
# EC keys: made in milliseconds, where RSA keys take far longer. Valid for two days: they live as
# long as one test run.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: make-test-pki.sh DIR [--self-signed] [NAME...]" >&2; exit 2; }
dir=$1
shift
self_signed=0
if [ "${1:-}" = --self-signed ]; then
  self_signed=1
  shift
fi
names="IP:127.0.0.1,IP:::1,DNS:localhost"
for name in "$@"; do names+=",DNS:$name"; done

cd "$dir"
# openssl chats on stderr while it works; its words are shown only when it fails.
openssl() {
  command openssl "$@" 2>openssl.log || { echo "openssl $1 failed:" >&2; cat openssl.log >&2; exit 1; }
}
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Kalto Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
if [ "$self_signed" = 1 ]; then
  openssl req -x509 "${ec[@]}" -keyout server.key -out server.pem -days 2 -subj "/CN=Kalto test server" \
    -addext "subjectAltName=$names"
else
  openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=Kalto test server"
  printf '%s\n' "subjectAltName=$names" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext
fi
