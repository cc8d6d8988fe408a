#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds and runs the tests.
# Usage: scripts/test.sh [preset] [test program...]
#   preset: default, asan or tsan, or CI's ci-asan or ci-tsan (default: default)
#   test programs: build and run only these (e.g. common_sync_test); default: all
# CM_TEST_JOBS: tests run at once (default: twice the cores, as most of them
# wait on their peers rather than compute).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true

scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
tests=(ctest --test-dir "build/$preset" --output-on-failure -j "${CM_TEST_JOBS:-$(($(nproc) * 2))}" --timeout 300)
if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@"
    # Every test carries its program's name as a label.
    labels="^($(IFS='|'; echo "$*"))\$"
    tests+=(-L "$labels")
else
    cmake --build --preset "$preset"
fi
# gRPC and its abseil are not built with the thread sanitizer: scripts/tsan.supp
# names what of theirs it cannot judge.
if [[ "$preset" == *tsan ]]; then
    export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}"
fi
# Journal tests need a journald; where none runs, give them a private one.
status=0
if [ ! -S /run/systemd/journal/socket ] && [ "$(id -u)" -eq 0 ]; then
    unshare -m scripts/with-journald.sh "${tests[@]}" || status=$?
else
    "${tests[@]}" || status=$?
fi
# ctest shows the output of failed tests only: say why each skip happened.
log="build/$preset/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
    awk '
        /^[0-9]+\/[0-9]+ Test: / { name = $3 }
        / Skipped$/ { grab = 1; reason = ""; next }
        grab && /^\[  SKIPPED \]/ { grab = 0; print "skipped: " name ": " reason; next }
        grab { reason = reason (reason == "" ? "" : " ") $0 }
        /^\[ SKIPPED  \] / { sub(/^\[ SKIPPED  \] /, ""); print "skipped in part: " name ": " $0 }
    ' "$log"
fi
exit $status
