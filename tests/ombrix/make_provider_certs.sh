#!/bin/sh
# Makes the TLS certificates of the provider stand-in into the folder given as the only argument:
#   ca.pem                      the trust anchor the client is given
#   server.pem/.key             signed by it, for the IP address 127.0.0.1
#   wrong-ip.pem/.key           signed by it, for 127.0.0.2 only
#   stranger.pem/.key           for 127.0.0.1, signed by an unrelated authority
# EC keys keep this quick. Run once per build.
set -eu

out=$1
rm -rf "$out"
mkdir -p "$out"
cd "$out"
days=3650

quiet() {
  if ! "$@" 2>openssl.log; then
    cat openssl.log >&2
    exit 1
  fi
}

authority() { # name subject
  quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1.key" -out "$1.pem" -days "$days" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
}

server() { # name ip authority
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s\n' \
    "$2" >"$1.cnf"
  quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" \
    -out "$1.csr" -subj "/CN=$2"
  quiet openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial \
    -out "$1.pem" -days "$days" -extfile "$1.cnf"
  rm -f "$1.csr" "$1.cnf"
}

authority ca "/CN=Provider Test Authority"
authority other-ca "/CN=Unrelated Authority"
server server 127.0.0.1 ca
server wrong-ip 127.0.0.2 ca
server stranger 127.0.0.1 other-ca

rm -f ca.key other-ca.key other-ca.pem ca.srl other-ca.srl openssl.log
touch done.stamp
