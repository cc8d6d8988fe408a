#!/usr/bin/env bash
# Writes the seeds of keys_fuzz into the given directory: keys and
# certificates are made here, not kept in the tree, in PEM and DER forms behind
# the byte that picks the target's mode.
set -euo pipefail
dir="$1"
mkdir -p "$dir"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
openssl genrsa -traditional -out "$tmp/rsa1.pem" 512 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/ec1.pem" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$tmp/ec1.pem" -out "$tmp/p8.pem"
openssl pkey -in "$tmp/rsa1.pem" -outform DER -traditional -out "$tmp/rsa1.der" 2>/dev/null
openssl pkey -in "$tmp/ec1.pem" -outform DER -out "$tmp/p8.der"
openssl req -x509 -new -key "$tmp/ec1.pem" -subj /CN=fuzz -days 1 -out "$tmp/cert.pem" 2>/dev/null
openssl x509 -in "$tmp/cert.pem" -outform DER -out "$tmp/cert.der"
{ printf '\0'; cat "$tmp/cert.pem" "$tmp/rsa1.pem"; } >"$dir/pem-two"
for k in rsa1.pem ec1.pem p8.pem rsa1.der p8.der; do
    { printf '\1'; cat "$tmp/$k"; } >"$dir/key-$k"
done
{ printf '\2'; cat "$tmp/cert.pem" "$tmp/cert.pem"; } >"$dir/certs-pem"
{ printf '\3'; cat "$tmp/cert.der"; } >"$dir/cert-der"
