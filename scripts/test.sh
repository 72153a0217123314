#!/usr/bin/env bash
# Runs every test: starts the loopback daemons the tests talk to, builds the
# project normally and with address and undefined-behaviour sanitizers, runs
# the whole suite on the first and the unit tests on the second, builds and
# checks the Debian package, and runs the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/services.sh start
trap 'scripts/services.sh stop' EXIT
# shellcheck disable=SC1091
. "${KESTRIMON_SERVICES:-/tmp/kestrimon-services}/env"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
# A failure that comes from a daemon (one that died or stopped answering)
# shows in the daemons' own logs, which the next start overwrites.
if ! (cd build && ctest --output-on-failure -j "$jobs" --timeout 300); then
    scripts/services.sh logs >&2
    exit 1
fi
scripts/package_test.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRIMON_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" --timeout 600 -LE "service|slow")

CXX=clang++ CC=clang cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIMON_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz
fuzz/run.sh build-fuzz
