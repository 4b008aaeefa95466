#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ what the test command needs:
# the player, its tests and benchmarks, the manual page, with warnings as errors. Not with
# Debian's build flags (scripts/deb-flags.sh): their fortified functions make GCC 12 warn about
# every ignored result of write() and read(), even one cast to void, and the wake-ups of the
# event channel and the ALSA writer ignore theirs on purpose.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_WERROR=ON -DKAVRO_BUILD_TESTS=ON \
    -DKAVRO_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)"
