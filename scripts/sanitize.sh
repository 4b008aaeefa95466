#!/usr/bin/env bash
# Builds the unit and end-to-end suites with sanitizers in a build folder of their own and runs
# them; used by the test command after the normal run.
#
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   scripts/sanitize.sh tsan   ThreadSanitizer, in build-tsan/
#
# -O1 keeps the stacks readable and the run quick. Benchmarks and fuzz targets are left out.
# Every report goes to a file under the build folder's sanitizer-reports/ (log_path), including
# the reports of the real binary that the end-to-end tests start; any file there fails the run.
# Expects the test audio device to be running already (its env file sourced), as the test
# command arranges.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    asan) kind=address,undefined build=${SANITIZE_BUILD_DIR:-build-asan} ;;
    tsan) kind=thread build=${SANITIZE_BUILD_DIR:-build-tsan} ;;
    *)
        echo "usage: $0 asan|tsan" >&2
        exit 2
        ;;
esac

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DKAVRO_SANITIZE="$kind" -DKAVRO_WERROR=ON -DKAVRO_BUILD_BENCH=OFF -DKAVRO_BUILD_FUZZ=OFF \
    >/dev/null
cmake --build "$build" -j"$(nproc)"

reports=$(cd "$build" && pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
supp=$(pwd)/scripts/sanitizers
# Stop at the first report, exit with a status no test expects, and write to files named after
# the sanitizer and the process id.
common="halt_on_error=1:exitcode=86:print_stacktrace=1"
export ASAN_OPTIONS="log_path=$reports/asan:$common:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:$common"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="log_path=$reports/tsan:$common:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

status=0
# Left out: the tests whose bounds are real-time (what the device monitor heard and when, and a
# client flooded against the clock); at a sanitizer's speed the player cannot keep real time, so
# they would fail on timing rather than on a fault. The plain run keeps them.
realtime='^(e2e_test_heard|e2e_test_gapless|e2e_test_fades|e2e_test_device_switch|e2e_test_speed|ServerTest\.ClientThatStopsReadingIsClosedWhileOthersKeepReceiving)$'
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 -E "$realtime" || status=$?

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
    for file in $found; do
        echo "==== sanitizer report $file"
        cat "$file"
    done
    echo "scripts/sanitize.sh $1: sanitizer reports found" >&2
    status=1
fi
exit "$status"
