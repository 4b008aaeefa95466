#!/usr/bin/env bash
# Builds the Debian package: a release build with Debian's build flags (scripts/deb-flags.sh)
# and without tests or benchmarks in BUILD_DIR (default build-deb), then CPack, then lintian
# (any error or warning fails). The .deb lands in BUILD_DIR; its path is printed last.
#
#   scripts/build-deb.sh [BUILD_DIR]
#   sudo apt install ./build-deb/vorlune-kavro_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
scripts/install-deps.sh
mapfile -t deb_flags < <(scripts/deb-flags.sh)
# The optimisation level is the one in Debian's flags; the release type only adds NDEBUG.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCH=OFF \
    "${deb_flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/vorlune-kavro_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vorlune-kavro_*.deb)
lintian --pedantic --fail-on error,warning "$deb" >&2
echo "$deb"
