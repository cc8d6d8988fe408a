#!/usr/bin/env bash
# Runs a command beside a private systemd-journald, for tests that need a real
# journal on machines (containers, CI) where none runs. Must run as root inside
# its own mount namespace: `unshare -m scripts/with-journald.sh CMD...`.
set -euo pipefail

mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/journal
# Keep the host's persistent journal out of it.
if [ -d /var/log/journal ]; then
    mount -t tmpfs -o mode=0755 tmpfs /var/log/journal
fi

# Its own notes (its start, "Received SIGTERM" at the end) are not the command's
# output: they are shown only when it does not start.
/lib/systemd/systemd-journald >/run/journald.out 2>&1 &
journald=$!
trap 'kill $journald 2>/dev/null; wait $journald 2>/dev/null || true' EXIT

for _ in $(seq 100); do
    [ -S /run/systemd/journal/socket ] && break
    sleep 0.1
done
[ -S /run/systemd/journal/socket ] || { echo "systemd-journald did not start:" >&2; cat /run/journald.out >&2; exit 1; }

"$@"
