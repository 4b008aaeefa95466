#!/usr/bin/env bash
# Builds the Debian package: a release build without tests or benchmarks in BUILD_DIR (default
# build-deb), then CPack. The .deb lands in BUILD_DIR; its path is printed last.
#
#   scripts/build-deb.sh [BUILD_DIR]
#   sudo apt install ./build-deb/vorlune-kavro_0.5.0_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCH=OFF \
    >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorlune-kavro
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/vorlune-kavro_*.deb
