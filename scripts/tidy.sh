#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the default preset's
# compile database; fails on any finding.
# Usage: scripts/tidy.sh [path regex...]   e.g. scripts/tidy.sh amqphandler/ common/sync/
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

scripts/install-deps.sh tidy
cmake --preset default >/dev/null
# The generated protocol headers, for the files that include them.
cmake --build --preset default --target common_api_iamanager_v2 >/dev/null

# clang does not read GCC's precompiled headers and spells C++23 c++2b; without
# the header each file is checked with the includes it names itself. The
# compiler's own warnings are GCC's to give: no -Werror here.
mkdir -p build/tidy
sed -e 's/-std=c++23/-std=c++2b/g' -e 's/ -Winvalid-pch//g' -e 's/ -include [^ ]*cmake_pch\.hxx//g' -e 's/ -Werror//g' \
    build/default/compile_commands.json >build/tidy/compile_commands.json

# Our sources only: nothing generated under build/.
files=("^$root/(?!build/)")
if [ $# -gt 0 ]; then
    files=()
    for f in "$@"; do files+=("^$root/${f#./}"); done
fi
run-clang-tidy-19 -p build/tidy -quiet -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${files[@]}"
