#!/usr/bin/env bash
# Many small files through -o: pckconv against glibc's iconv(1) converting the same Shift_JIS
# files to UTF-8, each file by a process of its own writing its own output file, as a build
# or a packaging script does. hyperfine times each batch in one run, alternating, so that both
# see the same machine; once into names not taken yet and once replacing the files the
# previous run wrote (where pckconv syncs the new contents before the rename). Prints the
# medians and the ratio pckconv / iconv.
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

batch() {  # tool, output directory
    if [[ $1 == pckconv ]]; then
        echo "for f in $work/in/*.sjis; do $pckconv -f SJIS -o $2/\${f##*/} \$f; done"
    else
        echo "for f in $work/in/*.sjis; do iconv -f CP932 -t UTF-8 -o $2/\${f##*/} \$f; done"
    fi
}
for mode in new replace; do
    if [[ $mode == new ]]; then
        prepare="rm -f $work/out-pckconv/* $work/out-iconv/*"
    else
        prepare=true
        bash -c "$(batch pckconv "$work/out-pckconv")"
        bash -c "$(batch iconv "$work/out-iconv")"
    fi
    hyperfine -N --style basic --runs "$runs" --warmup 1 --prepare "$prepare" \
        --export-json "$work/$mode.json" \
        -n "pckconv -o ($mode)" "bash -c '$(batch pckconv "$work/out-pckconv")'" \
        -n "iconv -o ($mode)" "bash -c '$(batch iconv "$work/out-iconv")'" >/dev/null
    python3 - "$work/$mode.json" "$mode" <<'PY'
import json, sys
r = {x['command']: x for x in json.load(open(sys.argv[1]))['results']}
p, i = (r[k]['median'] for k in sorted(r, key=lambda k: not k.startswith('pckconv')))
print(f"{sys.argv[2]:8} pckconv {p:.3f} s  iconv {i:.3f} s  pckconv/iconv {p / i:.2f}")
PY
done
# The outputs agree.
for f in "$work"/in/*.sjis; do
    cmp -s "$work/out-pckconv/${f##*/}" "$work/out-iconv/${f##*/}" ||
        echo "small_files: outputs differ for ${f##*/}" >&2
done
