#!/usr/bin/env bash
# Builds the daemon (setting up the machine when needed) and runs it from the
# repository root, so that relative paths are read from there.
#
# scripts/run.sh [daemon flags]
#   runs the unit's whole world beside the daemon, all on 127.0.0.1
#   (build/run/testing/e2e/unitstand, files under build/run/stand): the
#   private RabbitMQ node and the service-discovery server of the tests, the
#   IAM service, the HTTP server of the update packages, two update managers
#   and two service managers; then the daemon on build/run/stand/cm.cfg, which
#   the stand writes. Flags go to the daemon after that -c, so a -c of your
#   own wins (and then names its own peers): scripts/run.sh -v debug. Ctrl-C
#   stops the daemon, then the stand. One such session at a time: a second
#   one is refused before anything starts.
# scripts/run.sh stand
#   the stand alone, until Ctrl-C, for a daemon started by hand or by systemd
#   on build/run/stand/cm.cfg.
# scripts/run.sh publish
#   in a second terminal while a stand runs: publishes a sample desired status
#   (the next version of three firmware components, their fields
#   CMS-encrypted, the packages encrypted and signed) and shows the unit
#   statuses that the daemon sends until it reports all three installed.
# scripts/run.sh -version | -reset | -h
#   the daemon alone, at once: no stand starts. -reset removes the stand's
#   working directory (build/run/stand/work; refused while a daemon runs).
# CM_IAM=external scripts/run.sh [daemon flags]
#   no stand: the daemon on the sample configuration
#   config/sample/nuv_communicationmanager.cfg (working directory
#   build/run/work), for peers of your own that you add to it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build=build/run
stand="$root/$build/stand"
daemon=$build/communicationmanager/communicationmanager

mode=session
case "${1:-}" in
publish | stand)
    mode=$1
    shift
    ;;
esac
own_cfg=0
resets=0
if [ $mode = session ]; then
    # Flags that end the daemon at once need no peers; a flag's value is skipped.
    expect_value=0
    for arg in "$@"; do
        if [ $expect_value = 1 ]; then
            expect_value=0
            continue
        fi
        case "$arg" in
        -c | --c) expect_value=1 own_cfg=1 ;;
        -c=* | --c=*) own_cfg=1 ;;
        -v | --v) expect_value=1 ;;
        -reset | --reset | -reset=true | --reset=true) mode=alone resets=1 ;;
        -h | --h | -help | --help | -version | --version | -version=true | --version=true) mode=alone ;;
        esac
    done
    [ $mode = alone ] || [ "${CM_IAM:-}" != external ] || mode=external
fi

if [ $mode = publish ]; then
    [ -s "$stand/pid" ] && kill -0 "$(cat "$stand/pid")" 2>/dev/null && [ -s "$stand/ready" ] ||
        { echo "no unit stand runs: start scripts/run.sh (or scripts/run.sh stand) first" >&2; exit 1; }
    exec 8>>"$stand/publish.lock"
    flock -n 8 || { echo "another scripts/run.sh publish runs: wait for it to end" >&2; exit 1; }
    before="$(cat "$stand/published" 2>/dev/null || true)"
    # Only the statuses that follow this publish count.
    last="$(cat "$stand/unitstatus.json" 2>/dev/null || true)"
    kill -USR1 "$(cat "$stand/pid")"
    end=$((SECONDS + 60))
    while published="$(cat "$stand/published" 2>/dev/null || true)"; [ "$published" = "$before" ]; do
        [ $SECONDS -lt $end ] || { echo "the stand did not publish within 60 s" >&2; exit 1; }
        sleep 0.2
    done
    case "$published" in
    error*) echo "the stand could not publish (its terminal says why)" >&2; exit 1 ;;
    esac
    echo "published the sample desired status (c1, c2 and c3 at $published); the unit statuses the daemon sends:"
    end=$((SECONDS + 180))
    while [ "$(cat "$stand/installed" 2>/dev/null || true)" != "$published" ]; do
        [ $SECONDS -lt $end ] || { echo "not all installed at $published within 180 s" >&2; exit 1; }
        now="$(cat "$stand/unitstatus.json" 2>/dev/null || true)"
        [ "$now" = "$last" ] || { echo "$now"; last="$now"; }
        sleep 0.5
    done
    now="$(cat "$stand/unitstatus.json")"
    [ "$now" = "$last" ] || echo "$now"
    echo "c1, c2 and c3 are installed at $published"
    exit 0
fi

mkdir -p $build
# One session owns the stand's files (cm.cfg, pid, unitstatus.json) and its
# working directory; the lock goes with the last process of the session.
if [ $mode = session ] || [ $mode = stand ]; then
    exec 9>>$build/session.lock
    if ! flock -n 9; then
        holder="$(cat $build/session 2>/dev/null || true)"
        echo "a session runs already (${holder:-its process is unknown}): stop it first (Ctrl-C in its terminal)" >&2
        pid="${holder#pid }"
        if ! kill -0 "${pid%% *}" 2>/dev/null && [ -s "$stand/pid" ]; then
            echo "its script has ended, but its unit stand (pid $(cat "$stand/pid")) still runs: kill -TERM it" >&2
        fi
        exit 1
    fi
    command=scripts/run.sh
    [ $mode = session ] || command+=" $mode"
    echo "pid $$ since $(date '+%F %T'): $command${*:+ $*}" >$build/session
fi

# The package check takes seconds: once the tree is configured, it runs again
# only when the list of packages changed.
[ $build/build.ninja -nt scripts/install-deps.sh ] || scripts/install-deps.sh
targets=(communicationmanager)
[ $mode = alone ] || [ $mode = external ] || targets+=(unitstand)
{
    # Two builds at once in one tree would spoil it: a second one waits.
    flock 7
    # Once configured, ninja configures again by itself when a CMakeLists.txt changes.
    [ -f $build/build.ninja ] ||
        cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCM_BUILD_TESTS=ON -DCM_BUILD_BENCH=OFF
    cmake --build $build --target "${targets[@]}"
} 7>>$build/build.lock

case $mode in
external)
    exec "$daemon" -c config/sample/nuv_communicationmanager.cfg "$@"
    ;;
alone)
    if [ "${CM_IAM:-}" = external ]; then
        exec "$daemon" -c config/sample/nuv_communicationmanager.cfg "$@"
    fi
    # The stand writes its configuration when it starts.
    if [ $resets = 1 ] && [ $own_cfg = 0 ] && [ ! -e "$stand/cm.cfg" ]; then
        echo "nothing to reset: no unit stand has run here ($build/stand/cm.cfg is missing)"
        exit 0
    fi
    exec "$daemon" -c "$stand/cm.cfg" "$@"
    ;;
esac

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
setsid env -u NOTIFY_SOCKET $build/testing/e2e/unitstand "$stand" "$root/database/migration" &
helpers+=($!)
wait_for "$stand/ready" "${helpers[0]}" "the unit stand" 300

if [ $mode = stand ]; then
    echo "the unit stand is up; Ctrl-C stops it. Run the daemon on it from here (one at a time):"
    echo "    $daemon -c $build/stand/cm.cfg"
    # A trapped signal ends a wait early: wait until the stand itself has ended.
    trap 'kill -TERM ${helpers[0]} 2>/dev/null || true' INT TERM
    while kill -0 "${helpers[0]}" 2>/dev/null; do wait "${helpers[0]}" || true; done
    exit 0
fi

# Stop requests reach the daemon, which ends in order; the helpers go after it.
"$daemon" -c "$stand/cm.cfg" "$@" &
cm=$!
trap 'kill -TERM $cm 2>/dev/null || true' INT TERM
# A trapped signal ends a wait early: wait until the daemon itself has ended,
# then take its own exit code.
while kill -0 $cm 2>/dev/null; do wait $cm || true; done
status=0
wait $cm || status=$?
stop_helpers
exit $status
