#!/usr/bin/env bash
# Writes a corpus of real mixed Japanese and English text from Debian packages, each text in
# code page 932 bytes (what Shift_JIS files are in practice; characters it lacks are left out
# with iconv -c), repeated to ICV_REAL_MB megabytes (default 64):
#   dict.sjis      edict, the Japanese-English dictionary: short Japanese runs among ASCII
#   html.sjis      the Debian Reference in Japanese, HTML: markup, English and Japanese prose
#   csv.sjis       mecab-ipadic's CSV dictionary: short Japanese fields between commas and digits
#   manpages.sjis  the Japanese manual pages (manpages-ja), roff source
#   ascii.sjis     ASCII-only text (the English manual pages, as plain text bytes)
# and beside each its first megabyte as NAME.1m.sjis, for in-process benchmarks that keep the
# text in the caches. Texts whose package is missing are skipped, with a word on standard error
# (scripts/deps.sh --bench installs them).
#
# Usage: bench/make_real_corpus.sh DIR
set -euo pipefail
dir=${1:?usage: make_real_corpus.sh DIR}
megabytes=${ICV_REAL_MB:-64}
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Repeats file $1 into $dir/$2.sjis until it holds $megabytes MB, and keeps its first MB.
repeat_to_size() {
    local piece=$1 name=$2 size i
    size=$(stat -c %s "$piece")
    ((size > 0)) || { echo "make_real_corpus: $name is empty" >&2; return; }
    : >"$tmp/whole"
    for ((i = 0; i * size < megabytes * 1000000; ++i)); do
        cat "$piece" >>"$tmp/whole"
    done
    mv "$tmp/whole" "$dir/$name.sjis"
    head -c 1000000 "$dir/$name.sjis" >"$dir/$name.1m.sjis"
}

# One text from files in the encoding $1, concatenated, into code page 932.
from_files() {
    local encoding=$1 name=$2
    shift 2
    cat "$@" | iconv -c -f "$encoding" -t UTF-8 2>/dev/null | iconv -c -f UTF-8 -t CP932 \
        >"$tmp/$name" 2>/dev/null || true
    repeat_to_size "$tmp/$name" "$name"
}

if [[ -f /usr/share/edict/edict ]]; then
    from_files EUC-JP dict /usr/share/edict/edict
else
    echo "make_real_corpus: no edict; skipping dict" >&2
fi
if compgen -G "/usr/share/debian-reference/*.ja.html" >/dev/null; then
    from_files UTF-8 html /usr/share/debian-reference/*.ja.html
else
    echo "make_real_corpus: no debian-reference-ja; skipping html" >&2
fi
if compgen -G "/usr/share/mecab/dic/ipadic/*.csv" >/dev/null; then
    from_files EUC-JP csv /usr/share/mecab/dic/ipadic/*.csv
else
    echo "make_real_corpus: no mecab-ipadic; skipping csv" >&2
fi
if compgen -G "/usr/share/man/ja/man*/*.gz" >/dev/null; then
    # Each page as it is encoded, UTF-8 or EUC-JP.
    : >"$tmp/manpages"
    for page in /usr/share/man/ja/man*/*.gz; do
        zcat "$page" >"$tmp/page"
        if ! iconv -f UTF-8 -t CP932 "$tmp/page" >>"$tmp/manpages.one" 2>/dev/null; then
            : >"$tmp/manpages.one"
            iconv -c -f EUC-JP -t CP932 "$tmp/page" >"$tmp/manpages.one" 2>/dev/null || true
        fi
        cat "$tmp/manpages.one" >>"$tmp/manpages"
        : >"$tmp/manpages.one"
    done
    repeat_to_size "$tmp/manpages" manpages
else
    echo "make_real_corpus: no manpages-ja; skipping manpages" >&2
fi
if compgen -G "/usr/share/man/man1/*.gz" >/dev/null; then
    zcat /usr/share/man/man1/*.gz 2>/dev/null | LC_ALL=C tr -cd '\11\12\15\40-\176' >"$tmp/ascii"
    repeat_to_size "$tmp/ascii" ascii
fi
ls -l "$dir"/*.sjis
