#!/usr/bin/env bash
# Builds the daemon (setting up the machine when needed) and runs it from the
# repository root, so that relative paths are read from there. Without
# arguments it runs on the sample configuration
# config/sample/nuv_communicationmanager.cfg: working directory build/run/work,
# migration files from database/migration. Arguments go to the daemon after
# the sample's -c, so a -c of your own wins: scripts/run.sh -v debug,
# scripts/run.sh -c my.cfg, scripts/run.sh -reset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCM_BUILD_TESTS=OFF
cmake --build build/run --target communicationmanager
exec build/run/communicationmanager/communicationmanager -c config/sample/nuv_communicationmanager.cfg "$@"
