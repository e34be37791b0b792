#!/usr/bin/env bash
# Builds the benchmarks, writes the corpora (once), runs the module beside glibc iconv and ICU
# with memcpy and a byte swap as bounds, and its fast-path kernels (scalar, AVX2, AVX-512,
# as the processor has them) side by side, and writes bench/results/bench.csv and chart.png.
# Then times the converters from Unicode to PCK beside glibc's and ICU's encoders, and
# measures pckconv on a 1 GiB file against the module's own speed, with its peak memory.
# Usage: scripts/bench.sh [--quick] [benchmark flags...]   (--quick: two buffer sizes)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --bench --plot
sizes=4096,65536,1048576,33554432
if [[ "${1:-}" == "--quick" ]]; then
    sizes=65536,33554432
    shift
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_BENCH=ON \
    -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)"
corpus=build/bench-corpus
[[ -f $corpus/vendor.sjis ]] || python3 bench/make_corpus.py "$corpus"
mkdir -p bench/results
build/bench/bench/bench_convert --corpus="$corpus" --sizes="$sizes" \
    --csv=bench/results/bench.csv "$@"
/usr/bin/python3 bench/plot.py bench/results/bench.csv bench/results/chart.png
echo "chart written to bench/results/chart.png"
# The converters from Unicode to PCK beside glibc's CP932 encoder and ICU, 64 KiB and 32 MiB.
build/bench/bench/bench_to_pck --corpus="$corpus" "$@"
bench/cli_throughput.sh build/bench "$corpus"
