#!/usr/bin/env bash
# Builds the daemon (setting up the machine when needed) and runs it from the
# repository root, so that relative paths are read from there. Without
# arguments it runs on the sample configuration
# config/sample/nuv_communicationmanager.cfg: working directory build/run/work,
# migration files from database/migration. The daemon needs an IAM service:
# unless CM_IAM=external, a local stand-in (build/run/testing/iamstandin, with
# a test PKI under build/run/iam) is started beside it and its keys are added
# to the sample. Arguments go to the daemon after the sample's -c, so a -c of
# your own wins (and then names its own IAM service): scripts/run.sh -v debug,
# scripts/run.sh -c my.cfg, scripts/run.sh -reset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCM_BUILD_TESTS=ON -DCM_BUILD_BENCH=OFF
targets=(communicationmanager)
[ "${CM_IAM:-}" = external ] || targets+=(iamstandin)
cmake --build build/run --target "${targets[@]}"

daemon=build/run/communicationmanager/communicationmanager
cfg=config/sample/nuv_communicationmanager.cfg
if [ "${CM_IAM:-}" = external ]; then
    exec "$daemon" -c "$cfg" "$@"
fi

run_cfg=build/run/nuv_communicationmanager.cfg
rm -f "$run_cfg"
# Absolute: the certificate and key URLs it hands out are file URLs.
build/run/testing/iamstandin "$root/build/run/iam" "$cfg" "$run_cfg" &
iam=$!
trap 'kill $iam 2>/dev/null; wait $iam 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [ -s "$run_cfg" ] && break
    kill -0 $iam 2>/dev/null || { echo "the IAM stand-in did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$run_cfg" ] || { echo "the IAM stand-in did not start" >&2; exit 1; }

# Stop requests reach the daemon, which ends in order; the stand-in goes after it.
"$daemon" -c "$run_cfg" "$@" &
cm=$!
trap 'kill -TERM $cm 2>/dev/null' INT TERM
# A trapped signal ends a wait early: wait until the daemon itself has ended,
# then take its own exit code.
while kill -0 $cm 2>/dev/null; do wait $cm || true; done
status=0
wait $cm || status=$?
exit $status
