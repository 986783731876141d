#!/usr/bin/env bash
# Makes a throw-away certification authority and a server certificate signed by
# it, for the development server and the tests that talk to it:
#   make-test-ca.sh DIR   ->  DIR/ca.pem, DIR/server.pem, DIR/server.key
# The server certificate names localhost, 127.0.0.1, ::1, velmora.test and
# *.velmora.test. Clients trust it with SSL_CERT_FILE=DIR/ca.pem. The CA's key
# is deleted once the server certificate is signed, so nothing else can be.
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: make-test-ca.sh DIR

Makes a throw-away certification authority and a server certificate signed by it
in DIR (made when missing): DIR/ca.pem, DIR/server.pem and DIR/server.key, for
the development server and the tests that talk to it. The certificate names
localhost, 127.0.0.1, ::1, velmora.test and *.velmora.test; clients trust it with
SSL_CERT_FILE=DIR/ca.pem. The CA's key is deleted once the certificate is signed.

  --help   this text
USAGE
}
case "${1:-}" in
  --help|-h) usage; exit 0 ;;
  -*) echo "make-test-ca.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
if [ $# -ne 1 ]; then
  echo "make-test-ca.sh: one folder is needed" >&2
  usage >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077
run_id="$(date +%s)-$$"
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 7 \
  -keyout ca.key -out ca.pem -subj "/CN=Velmora test CA $run_id" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
  -keyout server.key -out server.csr -subj "/CN=velmora-devserver" 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:velmora.test,DNS:*.velmora.test
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 16)" \
  -days 7 -sha256 -extfile server.ext -out server.pem 2>/dev/null
rm -f ca.key server.csr server.ext
chmod 644 ca.pem server.pem
