#!/usr/bin/env bash
# Makes signed installer packages for tests of the installer hand-off, in
# the folder given (created when missing):
#   root.pem      the CA a package's signature must chain to (pinned in tests)
#   other.pem     an unrelated CA
#   plain.exe     a tiny Windows program, unsigned
#   signed.exe    signed by "Quorvel Test Publisher" under root.pem
#   evil.exe      signed by "Somebody Else" under root.pem
#   stray.exe     signed by a "Quorvel Test Publisher" under other.pem
#   posing.exe    signed by "Somebody Else" under root.pem, whose O value is
#                 "x/CN=Quorvel Test Publisher" (posing2.exe: "x\/CN=...")
#   tampered.exe  signed.exe with one byte changed after signing
# Needs x86_64-w64-mingw32-gcc, openssl and osslsigncode.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
printf 'int main(void){return 0;}\n' > p.c
x86_64-w64-mingw32-gcc -Os -s -o plain.exe p.c
ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > ext
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 30 \
    -extfile ext 2>/dev/null
}
sign() { osslsigncode sign -certs "$1.pem" -key "$1.key" -in plain.exe -out "$2" >/dev/null; }
ca root "Pinned Root"
ca other "Other Root"
leaf pub "Quorvel Test Publisher" root
leaf evil "Somebody Else" root
leaf stray "Quorvel Test Publisher" other
leaf posing 'Somebody Else/O=x\/CN=Quorvel Test Publisher' root
leaf posing2 'Somebody Else/O=x\\\/CN=Quorvel Test Publisher' root
sign pub signed.exe
sign evil evil.exe
sign stray stray.exe
sign posing posing.exe
sign posing2 posing2.exe
cp signed.exe tampered.exe
printf '\001' | dd of=tampered.exe bs=1 seek=1100 conv=notrunc 2>/dev/null
