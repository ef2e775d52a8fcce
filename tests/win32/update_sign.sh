#!/bin/sh
# Signs an executable for the update tests (Authenticode, SHA-256, no time stamp) twice: with a
# code-signing certificate of a test root that the tests trust (signed.exe, root.der), and with
# one of another root that nothing trusts (foreign.exe).
# Usage: update_sign.sh IN.exe OUT_DIR
set -eu
in=$(realpath "$1")
out=$2
mkdir -p "$out"
cd "$out"
# sign PREFIX OUT.exe: a root and a signer of its own, and IN.exe signed by that signer.
sign() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1-root.key" -out "$1-root.pem" -days 3650 \
    -subj "/CN=Corvane Update Test Root $1" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$1-signer.key" -out "$1-signer.csr" \
    -subj "/CN=Corvane Update Test Signer $1" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in "$1-signer.csr" -CA "$1-root.pem" -CAkey "$1-root.key" -CAcreateserial -days 3650 \
    -extfile signer.ext -out "$1-signer.pem" 2>/dev/null
  cat "$1-signer.pem" "$1-root.pem" >"$1-chain.pem"
  rm -f "$2"
  osslsigncode sign -certs "$1-chain.pem" -key "$1-signer.key" -h sha256 -n "Corvane VPN update test" \
    -in "$in" -out "$2" >/dev/null
}
sign test signed.exe
sign foreign foreign.exe
openssl x509 -in test-root.pem -outform DER -out root.der
