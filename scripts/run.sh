#!/usr/bin/env bash
# Builds the daemon (setting up the machine when needed) and runs it from the
# repository root, so that relative paths are read from there. Without
# arguments it runs on the sample configuration
# config/sample/nuv_communicationmanager.cfg: working directory build/run/work,
# migration files from database/migration.
#
# Unless CM_IAM=external, it runs beside the daemon the unit's whole world, all
# on 127.0.0.1 (build/run/testing/e2e/unitstand, files under build/run/stand):
# the private RabbitMQ node and the service-discovery server of the tests, the
# IAM service, the HTTP server of the update packages, two update managers and
# two service managers; the daemon's configuration is the sample plus the keys
# that point at them. Arguments go to the daemon after the -c, so a -c of your
# own wins (and then names its own peers): scripts/run.sh -v debug,
# scripts/run.sh -c my.cfg, scripts/run.sh -reset. Ctrl-C stops the daemon,
# then the rest.
#
# scripts/run.sh publish, in a second terminal while the first runs, publishes
# a sample desired status (new versions of three firmware components, their
# fields CMS-encrypted, the packages encrypted and signed) and shows the unit
# statuses that the daemon sends until it reports all three installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

stand="$root/build/run/stand"
if [ "${1:-}" = publish ]; then
    [ -s "$stand/pid" ] && kill -0 "$(cat "$stand/pid")" 2>/dev/null ||
        { echo "no unit stand runs: start scripts/run.sh first" >&2; exit 1; }
    rm -f "$stand/installed"
    kill -USR1 "$(cat "$stand/pid")"
    echo "published the sample desired status; the unit statuses the daemon sends:"
    last=""
    end=$((SECONDS + 180))
    while [ ! -e "$stand/installed" ]; do
        [ $SECONDS -lt $end ] || { echo "not all installed within 180 s" >&2; exit 1; }
        now="$(cat "$stand/unitstatus.json" 2>/dev/null || true)"
        [ "$now" = "$last" ] || { echo "$now"; last="$now"; }
        sleep 0.5
    done
    cat "$stand/unitstatus.json"
    echo "c1, c2 and c3 are installed at 2.0"
    exit 0
fi

scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCM_BUILD_TESTS=ON -DCM_BUILD_BENCH=OFF
targets=(communicationmanager)
[ "${CM_IAM:-}" = external ] || targets+=(unitstand)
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

# The stand runs in a session of its own: Ctrl-C reaches only this script and
# the daemon, and the stand is stopped after the daemon has ended. It doesn't
# get NOTIFY_SOCKET: RabbitMQ would send its own READY=1 there. Absolute
# paths: the certificate and key URLs handed out are file URLs.
rm -f "$stand/ready"
echo "starting the unit stand (RabbitMQ takes about 10 s, up to a minute on a busy machine)..."
setsid env -u NOTIFY_SOCKET build/run/testing/e2e/unitstand "$stand" "$root/database/migration" &
helpers+=($!)
wait_for "$stand/ready" "${helpers[0]}" "the unit stand" 300
run_cfg="$stand/cm.cfg"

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
