#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ what the test command needs:
# the player, its tests and benchmarks, the manual page, with warnings as errors and Debian's
# build flags (scripts/deb-flags.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
mapfile -t deb_flags < <(scripts/deb-flags.sh)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_WERROR=ON -DKAVRO_BUILD_TESTS=ON \
    -DKAVRO_BUILD_BENCH=ON "${deb_flags[@]}" >/dev/null
cmake --build build -j"$(nproc)"
