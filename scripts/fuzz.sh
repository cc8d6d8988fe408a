#!/usr/bin/env bash
# Builds the cloud record fuzzer with clang and runs it for the given number of
# seconds (default 60). Not part of CI.
# Usage: scripts/fuzz.sh [seconds]     (FUZZ_CXX overrides the compiler)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/fuzz/build"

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
cmake --build "$build" --target cloudprotocol_fuzz

mkdir -p "$build/corpus" "$build/artifacts"
cp -n "$root/fuzz/seeds/"* "$build/corpus/" 2>/dev/null || true
"$build/cloudprotocol_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -dict="$root/fuzz/cloudprotocol.dict" -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
    "$build/corpus"
