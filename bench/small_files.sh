#!/usr/bin/env bash
# Many small files through -o: pckconv against glibc's iconv(1) converting the same Shift_JIS
# files to UTF-8, each file by a process of its own writing its own output file, as a build
# or a packaging script does. hyperfine times each batch in one run, alternating, so that both
# see the same machine; once into names not taken yet and once replacing the files the
# previous run wrote (where pckconv syncs the new contents before the rename), and into
# /dev/null, which shows what starting the tools costs apart from their output files. Prints
# the medians, the ratio pckconv / iconv, and what the output files add to each batch.
#
# Files: Debian's Japanese manual pages (manpages-ja) each converted to Shift_JIS when they
# are installed, else pieces of bench/make_corpus.py's prose of 1 to 30 KB; ICV_SMALL_FILES
# of them (default 115).
#
# Usage: bench/small_files.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR holds cli/pckconv; WORK_DIR (default BUILD_DIR/small-files) gets the files.
#   ICV_SMALL_RUNS: timed runs per batch (default 10).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/small-files}
count=${ICV_SMALL_FILES:-115}
runs=${ICV_SMALL_RUNS:-10}
pckconv=$build/cli/pckconv
for tool in hyperfine iconv python3; do
    command -v "$tool" >/dev/null || { echo "small_files: $tool is missing (scripts/deps.sh --bench)" >&2; exit 1; }
done
[[ -x $pckconv ]] || { echo "small_files: no $pckconv; build the project first" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/in" "$work/out-pckconv" "$work/out-iconv"

n=0
if compgen -G "/usr/share/man/ja/man*/*.gz" >/dev/null; then
    source="manual pages"
    for page in /usr/share/man/ja/man*/*.gz; do
        ((n < count)) || break
        zcat "$page" >"$work/page.raw"
        iconv -f UTF-8 -t CP932 "$work/page.raw" >"$work/page.sjis" 2>/dev/null ||
            iconv -f EUC-JP -t CP932 "$work/page.raw" >"$work/page.sjis" 2>/dev/null || continue
        # Only files both tools convert without complaint.
        "$pckconv" -f SJIS "$work/page.sjis" >/dev/null 2>&1 || continue
        mv "$work/page.sjis" "$work/in/$n.sjis"
        n=$((n + 1))
    done
    rm -f "$work/page.raw" "$work/page.sjis"
else
    source="prose pieces"
    python3 "$here/make_corpus.py" "$work/corpus" --chars 2000000 >/dev/null
    python3 - "$work/corpus/prose.sjis" "$work/in" "$count" <<'PY'
import random, sys
data = open(sys.argv[1], 'rb').read()
rng = random.Random(18)
at = 0
for i in range(int(sys.argv[3])):
    size = rng.randrange(1000, 30000)
    piece = data[at:at + size]
    # End on a line break, so that no character is cut.
    piece = piece[:piece.rfind(b'\n') + 1]
    at += len(piece)
    open(f"{sys.argv[2]}/{i}.sjis", 'wb').write(piece)
PY
    n=$count
fi
((n > 0)) || { echo "small_files: no input files" >&2; exit 1; }
bytes=$(cat "$work"/in/*.sjis | wc -c)
echo "$n files ($source), $bytes bytes of Shift_JIS in all"

batch() {  # tool, output directory (or /dev/null)
    local out=$2/\${f##*/}
    [[ $2 == /dev/null ]] && out=/dev/null
    if [[ $1 == pckconv ]]; then
        echo "for f in $work/in/*.sjis; do $pckconv -f SJIS -o $out \$f; done"
    else
        echo "for f in $work/in/*.sjis; do iconv -f CP932 -t UTF-8 -o $out \$f; done"
    fi
}
for mode in devnull new replace; do
    out_pckconv=$work/out-pckconv out_iconv=$work/out-iconv
    if [[ $mode == devnull ]]; then
        prepare=true out_pckconv=/dev/null out_iconv=/dev/null
    elif [[ $mode == new ]]; then
        prepare="rm -f $work/out-pckconv/* $work/out-iconv/*"
    else
        prepare=true
        bash -c "$(batch pckconv "$work/out-pckconv")"
        bash -c "$(batch iconv "$work/out-iconv")"
    fi
    hyperfine -N --style basic --runs "$runs" --warmup 1 --prepare "$prepare" \
        --export-json "$work/$mode.json" \
        -n "pckconv -o ($mode)" "bash -c '$(batch pckconv "$out_pckconv")'" \
        -n "iconv -o ($mode)" "bash -c '$(batch iconv "$out_iconv")'" >/dev/null
done
python3 - "$work" <<'PY'
import json, sys
def medians(mode):
    r = {x['command']: x['median'] for x in json.load(open(f"{sys.argv[1]}/{mode}.json"))['results']}
    return (next(v for k, v in r.items() if k.startswith('pckconv')),
            next(v for k, v in r.items() if k.startswith('iconv')))
base = medians('devnull')
print("| batch | pckconv | iconv | pckconv / iconv | files add, pckconv | files add, iconv |")
print("| --- | --- | --- | --- | --- | --- |")
for mode in ('devnull', 'new', 'replace'):
    p, i = medians(mode)
    extra = '' if mode == 'devnull' else f"| {p - base[0]:.3f} s | {i - base[1]:.3f} s "
    print(f"| {mode} | {p:.3f} s | {i:.3f} s | {p / i:.2f} {extra or '| | '}|")
PY
# The outputs agree, but where code page 932 (iconv's reading of the files here) and PCK map a
# cell differently (pckconv's manual page lists the ten).
differ=0
for f in "$work"/in/*.sjis; do
    cmp -s "$work/out-pckconv/${f##*/}" "$work/out-iconv/${f##*/}" || differ=$((differ + 1))
done
echo "outputs that differ by the CP932 cells: $differ of $n"
