#!/usr/bin/env bash
# Builds the project with warnings as errors and runs every test: the plain build, then the
# whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer, then each fuzzer for a bounded time (ICV_FUZZ_SECONDS, default 20), then
# a short run of the benchmark on a small corpus, so that it keeps building and running.
# Usage: scripts/test.sh [--quick]   (--quick: the plain build only)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --bench

jobs=$(nproc)
run_suite() {  # build directory, extra CMake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DICV_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== build and tests"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
[[ "${1:-}" == "--quick" ]] && exit 0

echo "== address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DICV_SANITIZE=address

echo "== thread sanitizer"
TSAN_OPTIONS=halt_on_error=1 run_suite build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DICV_SANITIZE=thread

echo "== fuzzers, ${ICV_FUZZ_SECONDS:-20} s each"
cmake -S . -B build/fuzz -G Ninja -DICV_WERROR=ON -DICV_BUILD_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DICV_BUILD_TESTS=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
ICV_FUZZ_SECONDS=${ICV_FUZZ_SECONDS:-20} fuzz/run_fuzzers.sh build/fuzz/fuzz

echo "== benchmark, a short run on a small corpus"
cmake -S . -B build/bench -G Ninja -DICV_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_BENCH=ON \
    -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs"
python3 bench/make_corpus.py build/bench-smoke --chars 20000
build/bench/bench/bench_convert --corpus=build/bench-smoke --sizes=4096 \
    --csv=build/bench-smoke/bench.csv >build/bench-smoke/log 2>&1 ||
    { cat build/bench-smoke/log; exit 1; }
echo "benchmark ran: $(($(wc -l < build/bench-smoke/bench.csv) - 1)) medians in build/bench-smoke/bench.csv"
build/bench/bench/bench_codecs --corpus=build/bench-smoke --size=4096 --quick >build/bench-smoke/codecs.log 2>&1 ||
    { cat build/bench-smoke/codecs.log; exit 1; }
echo "codec benchmark ran: $(grep -c ' scalar ' build/bench-smoke/codecs.log) scalar-form rows beside the kernels and glibc"
build/bench/bench/bench_sibling --corpus=build/bench-smoke --sizes=4096 --quick >build/bench-smoke/sibling.log 2>&1 ||
    { cat build/bench-smoke/sibling.log; exit 1; }
echo "sibling benchmark ran: $(grep -c 'x glibc' build/bench-smoke/sibling.log) ratio table beside glibc and ICU"
build/bench/bench/bench_to_pck --corpus=build/bench-smoke --sizes=4096 --quick \
    >build/bench-smoke/to_pck.log 2>&1 || { cat build/bench-smoke/to_pck.log; exit 1; }
echo "Unicode to PCK benchmark ran: $(grep -cE '^[a-z]+ +[0-9]+ +[A-Za-z0-9_-]+_TO_' build/bench-smoke/to_pck.log) ratio rows"
build/bench/bench/bench_fused --text=build/bench-smoke/prose.sjis --text=build/bench-smoke/ascii.sjis \
    --quick >build/bench-smoke/fused.log 2>&1 || { cat build/bench-smoke/fused.log; exit 1; }
echo "fused-stage benchmark ran: $(grep -c 'three-pass' build/bench-smoke/fused.log) three-pass rows beside the stage and the peers"
iconv -f UTF-8 -t EUC-JP bench/seed_ja.txt >build/bench-smoke/seed.euc
build/bench/bench/bench_fused_euc --text=build/bench-smoke/seed.euc --quick \
    >build/bench-smoke/fused_euc.log 2>&1 || { cat build/bench-smoke/fused_euc.log; exit 1; }
echo "fused EUC-JP benchmark ran: $(grep -c 'three-pass' build/bench-smoke/fused_euc.log) three-pass rows beside the stage and the peers"
