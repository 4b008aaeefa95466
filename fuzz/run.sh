#!/usr/bin/env bash
# Builds the Opus reader fuzz target with clang, ASan and UBSan in its own build folder, writes a
# seed corpus from the test fixtures, and fuzzes for a bounded time (FUZZ_SECONDS, default 30).
# A crash leaves its input in the build folder and fails the script.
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
    -DKAVRO_BUILD_FUZZ=ON -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target opus_reader_fuzz opus_fuzz_corpus

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/fuzz/opus_fuzz_corpus" "$work/seeds"
mkdir "$work/corpus"
echo "Fuzzing the Opus reader for ${seconds}s"
"$build/fuzz/opus_reader_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$build/fuzz/" \
    "$work/corpus" "$work/seeds"
