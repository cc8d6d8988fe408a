#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds and runs the tests.
# Usage: scripts/test.sh [preset] [test program...]
#   preset: default, asan or tsan (default: default)
#   test programs: build and run only these (e.g. common_sync_test); default: all
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true

scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
tests=(ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)" --timeout 300)
if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@"
    # Every test carries its program's name as a label.
    labels="^($(IFS='|'; echo "$*"))\$"
    tests+=(-L "$labels")
else
    cmake --build --preset "$preset"
fi
# Journal tests need a journald; where none runs, give them a private one.
if [ ! -S /run/systemd/journal/socket ] && [ "$(id -u)" -eq 0 ]; then
    unshare -m scripts/with-journald.sh "${tests[@]}"
else
    "${tests[@]}"
fi
