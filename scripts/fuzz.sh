#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build/fuzz) and runs each
# for the given number of seconds (default 60), one after the other, or only
# the ones named. CI replays their seeds instead (the tests of the same names).
# Usage: scripts/fuzz.sh [seconds] [target...]    (FUZZ_CXX overrides the compiler)
# Each keeps its corpus in build/fuzz/corpus/<target> (seeded from fuzz/seeds/<target>)
# and what it finds in build/fuzz/artifacts/<target>; a run that finds something fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$root/build/fuzz"
all=(cloudprotocol_fuzz der_fuzz cms_fuzz keys_fuzz url_fuzz package_fuzz alerttext_fuzz
    boardconfig_fuzz contentrange_fuzz convert_fuzz updatestate_fuzz config_fuzz
    pkcs1_fuzz algnames_fuzz journalentry_fuzz downloadhead_fuzz smanswers_fuzz umstream_fuzz
    tokenkeys_fuzz tpmpublic_fuzz urlmask_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# The C++23 library features we use need clang 17 or newer with this libstdc++.
"$root/scripts/install-deps.sh" fuzz
cxx="${FUZZ_CXX:-clang++-19}"
cc="${cxx/clang++/clang}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_COMPILER="$cc" -DCM_FUZZ=ON -DCM_BUILD_TESTS=OFF -DCM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

maxLen() {
    case "$1" in
    cloudprotocol_fuzz | updatestate_fuzz | config_fuzz | boardconfig_fuzz) echo 65536 ;;
    convert_fuzz) echo 16384 ;;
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
    [ "$t" != keys_fuzz ] || [ -n "$(ls -A "$corpus")" ] || "$root/fuzz/keyseeds.sh" "$corpus"
    dict=()
    [ ! -f "$root/fuzz/$t.dict" ] || dict=(-dict="$root/fuzz/$t.dict")
    echo "== $t: $seconds s"
    if ! "$build/fuzz/$t" -max_total_time="$seconds" -max_len="$(maxLen "$t")" -timeout=10 "${dict[@]}" \
        -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus"; then
        echo "== $t found a fault: see $artifacts"
        failed=1
    fi
done
exit $failed
