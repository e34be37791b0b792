#!/usr/bin/env bash
# Shift_JIS -> UTF-8 on real text (bench/make_real_corpus.sh), the fused stage against today's
# three-pass path and the peers, in one run:
#   in process, on each text's first megabyte: bench_fused (the stream with and without the
#   stage, the stage's kernels, glibc iconv CP932, ICU windows-31j, memcpy), encoding_rs
#   (bench/encoding_rs_bench, built offline from Debian's crates) and Python's codecs
#   (bytes.decode("cp932").encode("utf-8"));
#   whole processes, one core (taskset), output to /dev/null, each text's whole file, timed
#   by hyperfine in one run per text: pckconv -f SJIS -t UTF-8 with the stage (best kernel,
#   then ICV_HOST_KERNEL=avx2), without it (ICV_HOST_FUSED=0), pckconv -f CP932 with and
#   without it, an earlier pckconv if ICV_PEERS_BASELINE names one (the tool before the
#   stage), iconv -f CP932 -t UTF-8, and mmap_copy, the bound. ICV_HOST_KERNEL=avx2 narrows the host's kernels only; the module
#   chooses its own kernel by processor.
# Prints markdown tables. The processor's kernels are named at the top.
#
# Usage: bench/fused_vs_peers.sh BENCH_BUILD_DIR [WORK_DIR]
#   BENCH_BUILD_DIR: a build with -DICV_BUILD_BENCH=ON (bench_fused, mmap_copy, pckconv).
#   ICV_PEERS_AVX2=1 adds whole-process tables as on a processor without AVX-512: pckconv built
#   by bench/build_avx2_only.sh (its module sees no AVX-512) and run with ICV_HOST_KERNEL=avx2,
#   the same build of an earlier commit (whose host sees no AVX-512 either), glibc's AVX-512 string
#   functions masked (GLIBC_TUNABLES) for every command, iconv and the copy included, and
#   ICV_PEERS_AVX2_BASELINE, if it names one, an earlier pckconv built the same way.
#   ICV_PEERS_RUNS: hyperfine runs per command (default 10); ICV_PEERS_CPU: the core (default 2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/real-corpus}
runs=${ICV_PEERS_RUNS:-10}
cpu=${ICV_PEERS_CPU:-2}
pckconv=$build/cli/pckconv
for tool in hyperfine iconv python3 taskset; do
    command -v "$tool" >/dev/null || { echo "fused_vs_peers: $tool is missing (scripts/deps.sh --bench)" >&2; exit 1; }
done
[[ -x $build/bench/bench_fused && -x $build/bench/mmap_copy && -x $pckconv ]] ||
    { echo "fused_vs_peers: build $build with -DICV_BUILD_BENCH=ON first" >&2; exit 1; }
[[ -f $work/dict.sjis ]] || "$here/make_real_corpus.sh" "$work" >/dev/null
texts=()
for t in dict html csv manpages ascii; do
    [[ -f $work/$t.sjis ]] && texts+=("$t")
done
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-); flags:" \
    "$(grep -m1 -o -w -E 'avx512bw|avx2' /proc/cpuinfo | sort -u | tr '\n' ' ')"

echo
echo "## In process, first megabyte of each text (MB/s of Shift_JIS input)"
taskset -c "$cpu" "$build/bench/bench_fused" --corpus="$work" >"$work/bench_fused.log" 2>&1 ||
    { cat "$work/bench_fused.log"; exit 1; }
sed -n '/^text /,$p' "$work/bench_fused.log"
echo
echo "## The same with the host's kernels narrowed to AVX2 (ICV_HOST_KERNEL=avx2)"
ICV_HOST_KERNEL=avx2 taskset -c "$cpu" "$build/bench/bench_fused" --corpus="$work" \
    --benchmark_filter='fused|three-pass' >"$work/bench_fused_avx2.log" 2>&1 ||
    { cat "$work/bench_fused_avx2.log"; exit 1; }
sed -n '/^text /,$p' "$work/bench_fused_avx2.log"
rs=$("$here/build_encoding_rs_bench.sh" "$build" 2>"$work/encoding_rs_build.log") ||
    { echo "fused_vs_peers: encoding_rs skipped: $(tail -n 1 "$work/encoding_rs_build.log")" >&2; rs=; }
echo
echo "| text | encoding_rs MB/s | Python codecs MB/s |"
echo "|---|---:|---:|"
for t in "${texts[@]}"; do
    f=$work/$t.1m.sjis
    r=-
    [[ -n $rs ]] && r=$(taskset -c "$cpu" "$rs" "$f" | awk '{print $2}')
    p=$(taskset -c "$cpu" python3 - "$f" <<'PY'
import sys, time
data = open(sys.argv[1], "rb").read()
# Cut back to whole characters, as the other benchmarks do.
while True:
    try:
        data.decode("cp932")
        break
    except UnicodeDecodeError as e:
        data = data[:e.start]
rates = []
for _ in range(5):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 0.5:
        data.decode("cp932").encode("utf-8")
        n += 1
    rates.append(len(data) * n / (time.perf_counter() - start) / 1e6)
print(f"{sorted(rates)[2]:.0f}")
PY
)
    echo "| $t | $r | $p |"
done

# How a text sits in the page cache changes every whole-process figure: a file read into large
# pages is mapped with one entry for 2 MiB, one read into 4 KiB pages takes an entry (and a fault
# where fault-around stops) for each, and a page left idle may be evicted and read again by
# whichever command comes first. Before each run the text's cached pages are dropped and the
# file read once by cat, so that every command of the run, and every run, finds it the same way.
settle() {
    dd if="$1" iflag=nocache count=0 status=none 2>/dev/null || true
    cat "$1" >/dev/null
}

echo
echo "## Whole process, one core, to /dev/null (milliseconds, hyperfine mean)"
echo
echo "Each text dropped from the page cache and read once by cat before its run."
baseline=()
if [[ -n ${ICV_PEERS_BASELINE:-} ]]; then
    [[ -x $ICV_PEERS_BASELINE ]] || { echo "fused_vs_peers: $ICV_PEERS_BASELINE is not a program" >&2; exit 1; }
fi
for t in "${texts[@]}"; do
    f=$work/$t.sjis
    settle "$f"
    [[ -n ${ICV_PEERS_BASELINE:-} ]] &&
        baseline=(-n earlier-pckconv "taskset -c $cpu $ICV_PEERS_BASELINE -f SJIS -t UTF-8 $f")
    hyperfine -N -w 2 -r "$runs" --export-markdown "$work/$t.md" \
        -n fused "taskset -c $cpu $pckconv -f SJIS -t UTF-8 $f" \
        -n fused-avx2 "env ICV_HOST_KERNEL=avx2 taskset -c $cpu $pckconv -f SJIS -t UTF-8 $f" \
        -n three-pass "env ICV_HOST_FUSED=0 taskset -c $cpu $pckconv -f SJIS -t UTF-8 $f" \
        -n three-pass-avx2 "env ICV_HOST_FUSED=0 ICV_HOST_KERNEL=avx2 taskset -c $cpu $pckconv -f SJIS -t UTF-8 $f" \
        -n cp932-fused "taskset -c $cpu $pckconv -f CP932 -t UTF-8 $f" \
        -n cp932-three-pass "env ICV_HOST_FUSED=0 taskset -c $cpu $pckconv -f CP932 -t UTF-8 $f" \
        "${baseline[@]}" \
        -n iconv "taskset -c $cpu iconv -f CP932 -t UTF-8 $f" \
        -n mmap-copy "taskset -c $cpu $build/bench/mmap_copy $f" >/dev/null
    echo
    echo "### $t ($(($(stat -c %s "$f") / 1000000)) MB)"
    cat "$work/$t.md"
done

[[ ${ICV_PEERS_AVX2:-} == 1 ]] || exit 0
avx2_tool=$("$here/build_avx2_only.sh" "$here/.." "$build/avx2-only")
avx2_baseline=()
if [[ -n ${ICV_PEERS_AVX2_BASELINE:-} ]]; then
    [[ -x $ICV_PEERS_AVX2_BASELINE ]] || { echo "fused_vs_peers: $ICV_PEERS_AVX2_BASELINE is not a program" >&2; exit 1; }
fi
echo
echo "## As on an AVX2 machine: whole process, one core, to /dev/null (milliseconds, hyperfine mean)"
echo
echo "pckconv built by bench/build_avx2_only.sh; glibc's AVX-512 functions masked for every command."
export GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,-AVX512BW,-AVX512VL,-AVX512DQ,-AVX512CD
for t in "${texts[@]}"; do
    f=$work/$t.sjis
    settle "$f"
    [[ -n ${ICV_PEERS_AVX2_BASELINE:-} ]] &&
        avx2_baseline=(-n earlier-pckconv-avx2 "taskset -c $cpu $ICV_PEERS_AVX2_BASELINE -f SJIS -t UTF-8 $f")
    hyperfine -N -w 2 -r "$runs" --export-markdown "$work/$t.avx2.md" \
        -n fused-avx2 "env ICV_HOST_KERNEL=avx2 taskset -c $cpu $avx2_tool -f SJIS -t UTF-8 $f" \
        -n three-pass-avx2 "env ICV_HOST_FUSED=0 ICV_HOST_KERNEL=avx2 taskset -c $cpu $avx2_tool -f SJIS -t UTF-8 $f" \
        "${avx2_baseline[@]}" \
        -n iconv "taskset -c $cpu iconv -f CP932 -t UTF-8 $f" \
        -n mmap-copy "taskset -c $cpu $build/bench/mmap_copy $f" >/dev/null
    echo
    echo "### $t ($(($(stat -c %s "$f") / 1000000)) MB)"
    cat "$work/$t.avx2.md"
done
