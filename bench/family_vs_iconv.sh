#!/usr/bin/env bash
# pckconv against glibc's iconv(1) on the EUC-JP family, as whole processes on Debian's edict
# dictionary (EUC-JP, 19 MB) and its ISO-2022-JP form (made by iconv, without the JIS X 0212
# characters that ISO-2022-JP lacks), output to /dev/null, and between two Japanese forms.
# Each pair of commands is timed by one hyperfine run, so that both see the same machine;
# prints a markdown table of the means and the ratio iconv / pckconv.
#
# Usage: bench/family_vs_iconv.sh BUILD_DIR [WORK_DIR]
#   ICV_FAMILY_BENCH_RUNS: timed runs per command (default 20).
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$build/family-vs-iconv}
runs=${ICV_FAMILY_BENCH_RUNS:-20}
pckconv=$build/cli/pckconv
edict=/usr/share/edict/edict
for tool in hyperfine iconv python3; do
    command -v "$tool" >/dev/null || { echo "family_vs_iconv: $tool is missing" >&2; exit 1; }
done
[[ -r $edict ]] || { echo "family_vs_iconv: $edict is missing (Debian package edict)" >&2; exit 1; }
[[ -x $pckconv ]] || { echo "family_vs_iconv: no $pckconv; build the project first" >&2; exit 1; }
mkdir -p "$work"
iconv -f EUC-JP -t UTF-8 "$edict" >"$work/edict.utf8"
iconv -c -f EUC-JP -t ISO-2022-JP "$edict" >"$work/edict.jis" 2>/dev/null || true
iconv -f ISO-2022-JP -t UTF-8 "$work/edict.jis" >"$work/edict-jis.utf8"

echo "| route | file | pckconv ms | iconv ms | iconv / pckconv |"
echo "|---|---|---|---|---|"
pair() {
    local from=$1 to=$2 file=$3 label=$4
    hyperfine -N -w 3 -r "$runs" --export-json "$work/pair.json" \
        "$pckconv -f $from -t $to $file" "iconv -f $from -t $to $file" >/dev/null
    python3 - "$work/pair.json" "$from to $to" "$label" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
here, glibc = r[0]['mean'] * 1000, r[1]['mean'] * 1000
print(f"| {sys.argv[2]} | {sys.argv[3]} | {here:.1f} | {glibc:.1f} | {glibc / here:.2f} |")
PY
}
pair EUC-JP UTF-8 "$edict" "edict"
pair UTF-8 EUC-JP "$work/edict.utf8" "edict, UTF-8"
pair ISO-2022-JP UTF-8 "$work/edict.jis" "edict, ISO-2022-JP"
pair UTF-8 ISO-2022-JP "$work/edict-jis.utf8" "edict, UTF-8"
# Between two Japanese forms in one run (pckconv through Unicode in two stages), on the text
# every byte form carries (edict without its JIS X 0212 characters).
iconv -f ISO-2022-JP -t EUC-JP "$work/edict.jis" >"$work/edict-jis.euc"
iconv -f ISO-2022-JP -t SJIS "$work/edict.jis" >"$work/edict-jis.sjis"
pair EUC-JP SJIS "$work/edict-jis.euc" "edict, EUC-JP"
pair SJIS EUC-JP "$work/edict-jis.sjis" "edict, Shift_JIS"
pair EUC-JP ISO-2022-JP "$work/edict-jis.euc" "edict, EUC-JP"
pair ISO-2022-JP SJIS "$work/edict.jis" "edict, ISO-2022-JP"
