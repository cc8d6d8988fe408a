#!/usr/bin/env bash
# Builds the daemon (setting up the machine when needed) and runs it from the
# repository root, so that relative paths are read from there. Without
# arguments it runs on the sample configuration
# config/sample/nuv_communicationmanager.cfg: working directory build/run/work,
# migration files from database/migration.
#
# Unless CM_IAM=external, it runs beside the daemon what the daemon talks to,
# all on 127.0.0.1: a local cloud (build/run/testing/localcloud: the private
# RabbitMQ node and the service-discovery server of the tests, files under
# build/run/cloud) and a stand-in for the IAM service
# (build/run/testing/iamstandin, a test PKI under build/run/iam) that hands out
# the cloud's online certificate; its keys are added to the sample. Arguments
# go to the daemon after the sample's -c, so a -c of your own wins (and then
# names its own IAM service): scripts/run.sh -v debug, scripts/run.sh -c my.cfg,
# scripts/run.sh -reset. Ctrl-C stops the daemon, then the rest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCM_BUILD_TESTS=ON -DCM_BUILD_BENCH=OFF
targets=(communicationmanager)
[ "${CM_IAM:-}" = external ] || targets+=(iamstandin localcloud)
cmake --build build/run --target "${targets[@]}"

daemon=build/run/communicationmanager/communicationmanager
cfg=config/sample/nuv_communicationmanager.cfg
if [ "${CM_IAM:-}" = external ]; then
    exec "$daemon" -c "$cfg" "$@"
fi

helpers=()
stop_helpers() {
    # Any of them may have ended already: that is no error.
    for pid in "${helpers[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${helpers[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    helpers=()
}
trap stop_helpers EXIT
# Until the daemon runs, Ctrl-C ends the script (and the helpers through the trap).
trap 'exit 130' INT TERM

# waits for a file that a helper writes once it is up; $1 file, $2 pid, $3 name, $4 seconds.
wait_for() {
    local end=$((SECONDS + $4))
    while [ ! -s "$1" ]; do
        kill -0 "$2" 2>/dev/null || { echo "$3 did not start" >&2; exit 1; }
        [ $SECONDS -lt $end ] || { echo "$3 did not start within $4 s" >&2; exit 1; }
        sleep 0.2
    done
}

# The helpers run in sessions of their own: Ctrl-C reaches only this script
# and the daemon, and the helpers are stopped after the daemon has ended.
# They don't get NOTIFY_SOCKET: RabbitMQ would send its own READY=1 there.
# Absolute paths: the certificate and key URLs handed out are file URLs.
cloud="$root/build/run/cloud"
rm -f "$cloud/ready"
echo "starting the local cloud (RabbitMQ takes about 10 s, up to a minute on a busy machine)..."
setsid env -u NOTIFY_SOCKET build/run/testing/localcloud "$cloud" test-system &
helpers+=($!)
wait_for "$cloud/ready" "${helpers[0]}" "the local cloud" 300

run_cfg=build/run/nuv_communicationmanager.cfg
rm -f "$run_cfg"
setsid env -u NOTIFY_SOCKET build/run/testing/iamstandin "$root/build/run/iam" "$cfg" "$run_cfg" "$cloud" &
helpers+=($!)
wait_for "$run_cfg" "${helpers[1]}" "the IAM stand-in" 30

# Stop requests reach the daemon, which ends in order; the helpers go after it.
"$daemon" -c "$run_cfg" "$@" &
cm=$!
trap 'kill -TERM $cm 2>/dev/null || true' INT TERM
# A trapped signal ends a wait early: wait until the daemon itself has ended,
# then take its own exit code.
while kill -0 $cm 2>/dev/null; do wait $cm || true; done
status=0
wait $cm || status=$?
stop_helpers
exit $status
