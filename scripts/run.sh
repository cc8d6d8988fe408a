#!/usr/bin/env bash
# Builds the daemon (setting up the machine when needed) and runs it with the
# given arguments, e.g. scripts/run.sh -c /etc/nuv/nuv_communicationmanager.cfg
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCM_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/run" --target communicationmanager >/dev/null
exec "$root/build/run/communicationmanager/communicationmanager" "$@"
