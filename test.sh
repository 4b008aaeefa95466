#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the private test audio device, and runs every
# test: unit tests, end-to-end tests of the real binary, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")"
scripts/build.sh

device_dir=$(mktemp -d)
cleanup() {
    scripts/test-audio-device.sh stop "$device_dir" || true
    rm -rf "$device_dir"
}
trap cleanup EXIT
scripts/test-audio-device.sh start "$device_dir"
# shellcheck disable=SC1091
. "$device_dir/env"

status=0
ctest --test-dir build --output-on-failure -j2 --timeout 300 || status=$?
if [ -x fuzz/run.sh ]; then
    fuzz/run.sh || status=$?
fi
exit "$status"
