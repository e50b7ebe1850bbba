#!/bin/sh
# Makes the code-signing certificates of the update tests into the folder given as the only
# argument: a test root with the signers below under it, and an unrelated root with a signer of
# the expected name. Each signer NAME leaves NAME.pem and NAME.key. Run once per build.
set -eu

out=$1
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# Long enough that a build folder kept for years still has valid certificates.
days=3650

printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >signer.cnf

# Runs openssl without its progress chatter, showing its messages only when it fails.
quiet() {
  if ! "$@" 2>openssl.log; then
    cat openssl.log >&2
    exit 1
  fi
}

root() { # name subject
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days "$days" \
    -subj "$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign"
}

signer() { # name subject root
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2"
  quiet openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" \
    -days "$days" -extfile signer.cnf
  rm -f "$1.csr"
}

root root "/CN=VPN Ombrix Test Root"
root other-root "/CN=Unrelated Root"

# The expected signer, and names that only look like it. In -subj a backslash escapes "/".
signer expected "/O=VPN Ombrix/CN=VPN Ombrix Test Signer" root
signer extra-word "/O=VPN Ombrix/CN=VPN Ombrix Test Signer 2" root
signer trailing-dot "/O=VPN Ombrix/CN=VPN Ombrix Test Signer." root
signer slash-in-value "/O=x\/CN=VPN Ombrix Test Signer/CN=Attacker" root
signer comma-in-value "/CN=VPN Ombrix Test Signer, O=VPN Ombrix" root
signer extra-cn "/O=VPN Ombrix/CN=VPN Ombrix Test Signer/CN=Attacker" root
signer stranger "/CN=VPN Ombrix Test Signer" other-root

# Only the public parts of the roots are needed from here on.
rm -f root.key other-root.key root.srl other-root.srl signer.cnf openssl.log
touch done.stamp
