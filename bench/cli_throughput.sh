#!/usr/bin/env bash
# pckconv on a 1 GiB file of PCK wide characters (the prose corpus repeated), written to
# /dev/null: its characters per second beside the module's own on the same text in the same
# 64 KiB pieces the tool reads, and its peak memory, which must not grow with the input.
# Usage: bench/cli_throughput.sh BUILD_DIR CORPUS_DIR
set -euo pipefail
build=$1
corpus=$2
big=$corpus/prose-1GiB.wide
if [[ ! -f $big ]]; then
    "$build/cli/pckconv" --help >/dev/null
    python3 - "$corpus/prose.sjis" "$big" <<'PY'
import sys, struct
data = open(sys.argv[1], "rb").read()
units, i = bytearray(), 0
while i < len(data):
    b = data[i]
    if (0x81 <= b <= 0x9F or 0xE0 <= b <= 0xFC) and i + 1 < len(data):
        code = b << 8 | data[i + 1]
        units += struct.pack("<I", code - (0x8040 if b < 0xA0 else 0xC083))
        i += 2
    else:
        units += struct.pack("<I", b)
        i += 1
with open(sys.argv[2], "wb") as f:
    written = 0
    while written < 1 << 30:
        piece = units[: (1 << 30) - written]
        f.write(piece)
        written += len(piece)
PY
fi
chars=$(( $(stat -c %s "$big") / 4 ))
cat "$big" > /dev/null  # into the page cache, so both runs read from memory
for run in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$build/time.txt" "$build/cli/pckconv" -t UTF-32BE "$big" > /dev/null
    read -r seconds rss_kib < "$build/time.txt"
    echo "pckconv run $run: $seconds s, $(awk -v c="$chars" -v s="$seconds" 'BEGIN{printf "%.0f", c/s/1e6}') Mchar/s, peak memory ${rss_kib} KiB"
done
"$build/bench/bench_convert" --corpus="$corpus" --sizes=65536 --csv="$build/cli-module.csv" \
    --benchmark_filter='^prose/65536/module/' | grep -E '^prose +65536 module'
