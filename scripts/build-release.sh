#!/usr/bin/env bash
# A packager's first build: CMAKE_BUILD_TYPE=Release with the tests, in build-release/, warnings
# as errors (the compiler optimises harder there and warns where RelWithDebInfo does not), then
# its tests. The package was checked on the main build. Expects the test audio device to be
# running already (its env file sourced), as the test command arranges.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRO_WERROR=ON -DKAVRO_BUILD_TESTS=ON \
    -DKAVRO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
# The unit tests: what -O3 can break is in the code they drive; the end-to-end tests of the real
# binary ran on the plain build already, and would only add minutes here.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 -E '^(package_deb|e2e_.*)$'
