#!/usr/bin/env bash
# The one list of Debian packages the build, the tests and the daemon need.
# Idempotent: installs only what is missing, and says nothing when all is there.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config mold
    libfmt-dev libsqlite3-dev libsystemd-dev libssl-dev
    libgrpc++-dev libprotobuf-dev protobuf-compiler-grpc
    libgtest-dev libgmock-dev googletest libbenchmark-dev nlohmann-json3-dev rapidjson-dev
    libre2-dev librabbitmq-dev libcurl4-openssl-dev libcpp-httplib-dev libtss2-dev libmicrohttpd-dev
    sqlite3 systemd quota openssl curl systemd-journal-remote procps rabbitmq-server swtpm swtpm-tools tpm2-tools
    libp11-kit-dev softhsm2 opensc
)
# `install-deps.sh tidy` adds what scripts/tidy.sh needs: a clang-tidy new
# enough for GCC 12's <expected>.
if [ "${1:-}" = tidy ]; then
    PACKAGES+=(clang-tidy-19)
fi
# `install-deps.sh fuzz` adds what scripts/fuzz.sh needs: clang with libFuzzer,
# new enough for GCC 12's <expected>.
if [ "${1:-}" = fuzz ]; then
    PACKAGES+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
