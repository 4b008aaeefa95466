#!/usr/bin/env bash
# Builds the fuzz targets with clang, ASan and UBSan in their own build folder and fuzzes each for
# a bounded time (FUZZ_SECONDS, default 30): the Opus reader on a seed corpus written from the
# test fixtures, the request protocol and the general decoder on the seeds under fuzz/seeds/.
# A crash leaves its input in the build folder and fails the script; every target still runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
# clang 16 (Debian packages clang-16 and libclang-rt-16-dev): clang 14 cannot build the
# project's std::variant uses once std::expected is switched on below.
cc=${FUZZ_CC:-clang-16}
cxx=${FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
    echo "fuzz/run.sh: $cxx not found (apt-get install clang-16 libclang-rt-16-dev)" >&2
    exit 1
fi

# libstdc++ 12 offers std::expected only when __cpp_concepts reports C++20 concepts in full,
# which clang 16 implements but does not announce yet.
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
flags="$flags -D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fsanitize=fuzzer-no-link" \
    -DCMAKE_CXX_FLAGS="$flags" \
    -DKAVRO_BUILD_FUZZ=ON -DKAVRO_WERROR=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCH=OFF \
    >/dev/null
cmake --build "$build" -j"$(nproc)" --target opus_reader_fuzz opus_fuzz_corpus \
    request_fuzz ffmpeg_source_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/fuzz/opus_fuzz_corpus" "$work/seeds"

status=0
# fuzz NAME MAX_LEN SEEDS: fuzzes into a fresh corpus of its own, seeded from SEEDS.
fuzz() {
    mkdir "$work/corpus-$1"
    echo "Fuzzing $1 for ${seconds}s"
    "$build/fuzz/$1" -max_total_time="$seconds" -max_len="$2" -rss_limit_mb=2048 \
        -timeout=20 -print_final_stats=1 -artifact_prefix="$build/fuzz/$1-" \
        "$work/corpus-$1" "$3" || status=$?
}
fuzz opus_reader_fuzz 65536 "$work/seeds"
fuzz request_fuzz 4096 fuzz/seeds/request
fuzz ffmpeg_source_fuzz 32768 fuzz/seeds/ffmpeg
exit "$status"
