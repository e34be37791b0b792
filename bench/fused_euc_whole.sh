#!/usr/bin/env bash
# The fused EUC-JP stage as whole processes on Debian's edict dictionary (EUC-JP, 19 MB),
# one core, output to /dev/null: pckconv against iconv(1), against the same pckconv with the
# stage off (ICV_HOST_FUSED=0: the framing, the module's table and the re-encoding), and,
# when given, against another build of pckconv (an earlier commit's), with the default
# kernels and with ICV_HOST_KERNEL=avx2; to UTF-8 and to UTF-16LE. Each row's commands are
# timed in one hyperfine run, so that they see the same machine; prints a markdown table of
# the medians (steadier than the means on a loaded machine) and the ratios of the others'
# times to this pckconv's.
#
# Usage: bench/fused_euc_whole.sh BUILD_DIR [OTHER_PCKCONV]
#   ICV_BENCH_RUNS: timed runs per command (default 40); ICV_BENCH_CPU: the core (default 3).
set -euo pipefail
pckconv=$(cd "$1" && pwd)/cli/pckconv
other=${2:-}
runs=${ICV_BENCH_RUNS:-40}
cpu=${ICV_BENCH_CPU:-3}
edict=/usr/share/edict/edict
for tool in hyperfine iconv python3 taskset; do
    command -v "$tool" >/dev/null || { echo "fused_euc_whole: $tool is missing" >&2; exit 1; }
done
[[ -r $edict ]] || { echo "fused_euc_whole: $edict is missing (Debian package edict)" >&2; exit 1; }
[[ -x $pckconv ]] || { echo "fused_euc_whole: no $pckconv; build the project first" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT

echo "| to | kernels | pckconv ms | iconv ms | stage off ms | other ms | iconv / pckconv | off / pckconv | other / pckconv |"
echo "|---|---|---|---|---|---|---|---|---|"
for to in UTF-8 UTF-16LE; do
    for kernel in default avx2; do
        env=()
        [[ $kernel == default ]] || env=(env ICV_HOST_KERNEL=$kernel)
        cmds=("taskset -c $cpu ${env[*]} $pckconv -f EUC-JP -t $to $edict -o /dev/null"
              "taskset -c $cpu iconv -f EUC-JP -t $to $edict -o /dev/null"
              "taskset -c $cpu env ICV_HOST_FUSED=0 ${env[*]} $pckconv -f EUC-JP -t $to $edict -o /dev/null")
        [[ -z $other ]] || cmds+=("taskset -c $cpu ${env[*]} $other -f EUC-JP -t $to $edict -o /dev/null")
        hyperfine -N -w 3 -r "$runs" --export-json "$json" "${cmds[@]}" >/dev/null
        python3 - "$json" "$to" "$kernel" <<'PY'
import json, sys
r = [x['median'] * 1000 for x in json.load(open(sys.argv[1]))['results']]
here, glibc, off = r[0], r[1], r[2]
other = r[3] if len(r) > 3 else None
o = f"{other:.1f}" if other else "-"
oo = f"{other / here:.2f}" if other else "-"
print(f"| {sys.argv[2]} | {sys.argv[3]} | {here:.1f} | {glibc:.1f} | {off:.1f} | {o} | "
      f"{glibc / here:.2f} | {off / here:.2f} | {oo} |")
PY
    done
done
