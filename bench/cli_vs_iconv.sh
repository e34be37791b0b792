#!/usr/bin/env bash
# pckconv against glibc's iconv(1) as whole processes, on the same 100 MB or more of Japanese
# text, written to /dev/null: each pair of commands is timed by hyperfine in one run,
# alternating, so that both see the same machine. Prints a markdown table of the medians, the
# ratio iconv / pckconv, the throughput in Shift_JIS megabytes per second and each command's
# peak resident memory (from /usr/bin/time).
#
# Texts: "prose", bench/make_corpus.py's Japanese prose, always; and "manpages", Debian's
# Japanese manual pages (manpages-ja) converted to Shift_JIS, when they are installed. Each
# is repeated to ICV_CLI_BENCH_MB megabytes (default 110). Every pair converts the same text:
# Shift_JIS bytes for both tools, except the wide rows, where pckconv reads the text's PCK
# wide characters and iconv the same text as Shift_JIS, and the rows of the way back, where
# both read the text in UTF-8 (or UTF-16LE) and write Shift_JIS.
#
# Usage: bench/cli_vs_iconv.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR holds cli/pckconv; WORK_DIR (default BUILD_DIR/cli-vs-iconv) gets the texts.
#   ICV_CLI_BENCH_RUNS: timed runs per command (default 10).
#   ICV_CLI_BENCH_ONLY: a pattern (grep -E) the labels of the rows to run must match.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/cli-vs-iconv}
runs=${ICV_CLI_BENCH_RUNS:-10}
megabytes=${ICV_CLI_BENCH_MB:-110}
pckconv=$build/cli/pckconv
for tool in hyperfine iconv python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "cli_vs_iconv: $tool is missing (scripts/deps.sh --bench)" >&2; exit 1; }
done
[[ -x $pckconv ]] || { echo "cli_vs_iconv: no $pckconv; build the project first" >&2; exit 1; }
mkdir -p "$work"

# Repeats file $1 into $2 until it holds $megabytes MB.
repeat_to_size() {
    local piece=$1 whole=$2 size
    size=$(stat -c %s "$piece")
    ((size > 0)) || { echo "cli_vs_iconv: $piece is empty" >&2; exit 1; }
    : >"$whole.part"
    for ((i = 0; i * size < megabytes * 1000000; ++i)); do
        cat "$piece" >>"$whole.part"
    done
    mv "$whole.part" "$whole"
}

texts=(prose)
if [[ ! -f $work/prose.sjis ]]; then
    python3 "$here/make_corpus.py" "$work/corpus" --chars 2000000 >/dev/null
    repeat_to_size "$work/corpus/prose.sjis" "$work/prose.sjis"
fi
if compgen -G "/usr/share/man/ja/man*/*.gz" >/dev/null; then
    texts+=(manpages)
    if [[ ! -f $work/manpages.sjis ]]; then
        # Each page as it is encoded (UTF-8 or EUC-JP), into Shift_JIS; characters that code
        # page 932 lacks are left out.
        : >"$work/man-once.sjis"
        for page in /usr/share/man/ja/man*/*.gz; do
            zcat "$page" >"$work/page.raw"
            if iconv -f UTF-8 -t CP932 "$work/page.raw" >"$work/page.sjis" 2>/dev/null ||
                iconv -f EUC-JP -t CP932 "$work/page.raw" >"$work/page.sjis" 2>/dev/null; then
                :
            else
                iconv -c -f UTF-8 -t CP932 "$work/page.raw" >"$work/page.sjis" 2>/dev/null || true
            fi
            cat "$work/page.sjis" >>"$work/man-once.sjis"
        done
        rm -f "$work/page.raw" "$work/page.sjis"
        repeat_to_size "$work/man-once.sjis" "$work/manpages.sjis"
    fi
fi

# The wide, UTF-8 and UTF-16LE forms of each text, made by pckconv itself.
for text in "${texts[@]}"; do
    [[ -f $work/$text.wide ]] || "$pckconv" -f SJIS -t wchar_t-PCK "$work/$text.sjis" >"$work/$text.wide"
    [[ -f $work/$text.utf8 ]] || "$pckconv" -f SJIS -t UTF-8 "$work/$text.sjis" >"$work/$text.utf8"
    [[ -f $work/$text.utf16le ]] || "$pckconv" -f SJIS -t UTF-16LE "$work/$text.sjis" >"$work/$text.utf16le"
    cat "$work/$text".{sjis,wide,utf8,utf16le} >/dev/null  # into the page cache
done

# Peak resident memory of one run, in MiB; the output goes to /dev/null as a stream.
peak_mib() {
    /usr/bin/time -f %M -o "$work/time.txt" "$@" >/dev/null
    awk '{printf "%.1f", $1 / 1024}' "$work/time.txt"
}

# One row per pair: label, pckconv arguments (input last), iconv arguments (input last), and
# for the way back the form both read.
rows=(
    "Shift_JIS to UTF-32BE|-f SJIS -t UTF-32BE|-f CP932 -t UTF-32BE"
    "Shift_JIS to UTF-8|-f SJIS -t UTF-8|-f CP932 -t UTF-8"
    "Shift_JIS to UTF-16LE|-f SJIS -t UTF-16LE|-f CP932 -t UTF-16LE"
    "Shift_JIS to wide characters|-f SJIS -t wchar_t-PCK|-f CP932 -t WCHAR_T"
    "wide characters to UTF-32BE|-f wchar_t-PCK -t UTF-32BE|-f CP932 -t UTF-32BE"
    "wide characters to UTF-8|-f wchar_t-PCK -t UTF-8|-f CP932 -t UTF-8"
    "UTF-8 to Shift_JIS|-f UTF-8 -t SJIS|-f UTF-8 -t CP932|utf8"
    "UTF-16LE to Shift_JIS|-f UTF-16LE -t SJIS|-f UTF-16LE -t CP932|utf16le"
    "UTF-8 to wide characters|-f UTF-8 -t wchar_t-PCK|-f UTF-8 -t CP932|utf8"
)

table="| text | conversion | pckconv median | iconv median | iconv / pckconv | pckconv MB/s | iconv MB/s | peak memory pckconv / iconv |
|---|---|---|---|---|---|---|---|"
for text in "${texts[@]}"; do
    sjis=$work/$text.sjis
    mb=$(awk -v b="$(stat -c %s "$sjis")" 'BEGIN{printf "%.0f", b / 1e6}')
    for row in "${rows[@]}"; do
        IFS='|' read -r label ours theirs back <<<"$row"
        [[ -z ${ICV_CLI_BENCH_ONLY:-} ]] || grep -qE "$ICV_CLI_BENCH_ONLY" <<<"$label" || continue
        input=$sjis
        theirs_input=$sjis
        [[ $ours == "-f wchar_t-PCK"* ]] && input=$work/$text.wide
        if [[ -n $back ]]; then
            input=$work/$text.$back
            theirs_input=$input
        fi
        # shellcheck disable=SC2206
        ours_cmd=("$pckconv" $ours "$input")
        # shellcheck disable=SC2206
        theirs_cmd=(iconv $theirs "$theirs_input")
        echo "== $text ($mb MB of Shift_JIS): $label" >&2
        hyperfine -N --style basic -w 2 -r "$runs" --export-json "$work/pair.json" \
            "${ours_cmd[*]}" "${theirs_cmd[*]}" >&2
        read -r ours_median theirs_median < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(r[0]["median"], r[1]["median"])' "$work/pair.json")
        ours_peak=$(peak_mib "${ours_cmd[@]}")
        theirs_peak=$(peak_mib "${theirs_cmd[@]}")
        table+=$'\n'$(awk -v t="$text ($mb MB)" -v l="$label" -v a="$ours_median" -v b="$theirs_median" \
            -v mb="$mb" -v pa="$ours_peak" -v pb="$theirs_peak" \
            'BEGIN{printf "| %s | %s | %.3f s | %.3f s | %.2f | %.0f | %.0f | %s / %s MiB |", t, l, a, b, b / a, mb / a, mb / b, pa, pb}')
    done
done
echo
echo "$table"

# Peak memory must not grow with the input: pckconv on one copy of each text beside the whole.
echo
for text in "${texts[@]}"; do
    piece=$work/corpus/prose.sjis
    [[ $text == manpages ]] && piece=$work/man-once.sjis
    echo "pckconv -f SJIS -t UTF-8, peak memory on $text: $(peak_mib "$pckconv" -f SJIS -t UTF-8 "$piece") MiB for $(stat -c %s "$piece") bytes, $(peak_mib "$pckconv" -f SJIS -t UTF-8 "$work/$text.sjis") MiB for $(stat -c %s "$work/$text.sjis") bytes"
done
