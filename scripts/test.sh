#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds and runs every test.
# Usage: scripts/test.sh [preset]   (default, asan or tsan; default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
tests=(ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)" --timeout 300)
# Journal tests need a journald; where none runs, give them a private one.
if [ ! -S /run/systemd/journal/socket ] && [ "$(id -u)" -eq 0 ]; then
    unshare -m scripts/with-journald.sh "${tests[@]}"
else
    "${tests[@]}"
fi
