#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer) and runs each for the given
# number of seconds (default 60), one after the other, or only the ones named.
# Not part of CI.
# Usage: scripts/fuzz.sh [seconds] [target...]    (FUZZ_CXX overrides the compiler)
# Targets: cloudprotocol_fuzz der_fuzz cms_fuzz keys_fuzz url_fuzz package_fuzz alerttext_fuzz
# Each keeps its corpus in fuzz/build/corpus/<target> (seeded from fuzz/seeds/<target>)
# and what it finds in fuzz/build/artifacts/<target>; a run that finds something fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$root/fuzz/build"
all=(cloudprotocol_fuzz der_fuzz cms_fuzz keys_fuzz url_fuzz package_fuzz alerttext_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# The C++23 library features we use need clang 17 or newer with this libstdc++.
cxx="${FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
    for c in clang++-19 clang++-18 clang++-17; do
        if command -v "$c" >/dev/null; then cxx="$c"; break; fi
    done
fi
if [ -z "$cxx" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    echo "installing clang-19 for the fuzzer"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
    cxx=clang++-19
fi

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Keys and certificates are made here, not kept in the tree: PEM and DER forms
# behind the byte that picks the keys target's mode.
keySeeds() {
    local dir="$1" tmp
    tmp="$(mktemp -d)"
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
    rm -rf "$tmp"
}

maxLen() {
    case "$1" in
    cloudprotocol_fuzz) echo 8192 ;;
    *) echo 4096 ;;
    esac
}

failed=0
for t in "${targets[@]}"; do
    corpus="$build/corpus/$t"
    artifacts="$build/artifacts/$t"
    mkdir -p "$corpus" "$artifacts"
    if [ -d "$root/fuzz/seeds/$t" ]; then
        cp -n "$root/fuzz/seeds/$t/"* "$corpus/" 2>/dev/null || true
    fi
    [ "$t" != keys_fuzz ] || [ -n "$(ls -A "$corpus")" ] || keySeeds "$corpus"
    dict=()
    [ ! -f "$root/fuzz/$t.dict" ] || dict=(-dict="$root/fuzz/$t.dict")
    echo "== $t: $seconds s"
    if ! "$build/$t" -max_total_time="$seconds" -max_len="$(maxLen "$t")" -timeout=10 "${dict[@]}" \
        -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus"; then
        echo "== $t found a fault: see $artifacts"
        failed=1
    fi
done
exit $failed
