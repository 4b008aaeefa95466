#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the private test audio device, and runs every
# test: unit tests, end-to-end tests of the real binary, the Debian package with lintian, the
# end-to-end tests that listen again on a private PipeWire stack, a short fuzzing run, then the
# unit tests again in a Release build (what a packager builds first), and the unit and
# end-to-end tests under ASan+UBSan and under ThreadSanitizer (scripts/sanitize.sh).
# KAVRO_TEST_SANITIZERS picks the sanitizer stages ("asan tsan" by default, "" for none).
set -euo pipefail
cd "$(dirname "$0")"

status=0
# stage NAME COMMAND...: runs one stage, remembers a failure, and says how long it took.
stage() {
    local name=$1 start=$SECONDS
    shift
    "$@" || status=$?
    echo "test.sh: stage $name took $((SECONDS - start)) s (status so far $status)"
}

stage build scripts/build.sh
[ "$status" -eq 0 ] || exit "$status"

device_dir=$(mktemp -d)
pipewire_dir=$(mktemp -d)
cleanup() {
    scripts/test-audio-device.sh stop "$device_dir" || true
    scripts/test-audio-device.sh stop "$pipewire_dir" || true
    rm -rf "$device_dir" "$pipewire_dir"
}
trap cleanup EXIT
scripts/test-audio-device.sh start "$device_dir"
# shellcheck disable=SC1091
. "$device_dir/env"

stage tests ctest --test-dir build --output-on-failure -j2 --timeout 300
# The end-to-end tests that listen, again on a PipeWire desktop's stack: through its PulseAudio
# service on the ALSA route, and through the player's own PipeWire output.
on_pipewire() {
    scripts/test-audio-device.sh start "$pipewire_dir" --pipewire || return
    (
        # shellcheck disable=SC1091
        . "$pipewire_dir/env"
        ctest --test-dir build --output-on-failure --timeout 300 \
            -R '^e2e_test_(heard|fades|gapless|device_loss|device_switch|devices|pipewire)$'
    )
    local rc=$?
    scripts/test-audio-device.sh stop "$pipewire_dir" || true
    return "$rc"
}
stage pipewire on_pipewire
if [ -x fuzz/run.sh ]; then
    stage fuzz fuzz/run.sh
fi
stage release scripts/build-release.sh
for kind in ${KAVRO_TEST_SANITIZERS-asan tsan}; do
    stage "$kind" scripts/sanitize.sh "$kind"
done
exit "$status"
