#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (toolchain and libraries), builds the player alone (no tests,
# no benchmarks) in build-run/, and starts it with its console: type PLAY <file>, PAUSE, RESUME,
# STOP, SEEK <s>, VOLUME <x>, STATUS, POSITION, QUIT.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh player
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_TESTS=OFF \
    -DKAVRO_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target vorlune-kavro
exec build-run/src/vorlune-kavro --cli "$@"
