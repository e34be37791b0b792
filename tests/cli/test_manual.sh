#!/usr/bin/env bash
# The manual page as a reader meets it: it formats without a warning on an 80-column
# terminal (man sets a line length of 78 there), it describes every option that
# `pckconv --help` lists, and its examples run as written on Shift_JIS text holding bytes
# that are no character, the restoring pair giving those bytes back where they stood.
# Then the examples again on clean input, where each must succeed, the bridge's too.
# Skipped (77) where groff is not installed.
# Usage: tests/cli/test_manual.sh PCKCONV MANUAL_PAGE
set -euo pipefail
tool=$(realpath "$1")
page=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v groff >/dev/null || { echo "groff is not installed"; exit 77; }

warnings=$(groff -t -man -Tutf8 -ww -rLL=78n -z "$page" 2>&1)
[[ -z $warnings ]] || fail "the manual page does not format cleanly at 80 columns:
$warnings"

text=$(groff -t -man -Tutf8 -rLL=78n "$page" 2>/dev/null | sed 's/.\x08//g')
for option in $("$tool" --help | grep -oE '(^|[ ,])--?[a-zA-Z][a-z-]*' | tr -d ' ,' | sort -u); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$text" ||
        fail "--help lists $option, the manual page does not"
done
# The examples, one command a line, in a scratch directory with the tool first on PATH.
scratch=$(mktemp -d /tmp/pckconv-manual-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
printf 'text \x82\xa0\x88\x9f and a bad byte \x80, another \xfd\n' >"$scratch/in.sjis"
examples=$(sed -n '/^EXAMPLES/,/^SEE ALSO/p' <<<"$text" | sed -n 's/^ *\(pckconv .*\)$/\1/p' |
    sed 's/ *#.*//')
[[ -n $examples ]] || fail "no examples found in the manual page"
while IFS= read -r example; do
    status=0
    (cd "$scratch" && PATH="$(dirname "$tool"):$PATH" bash -c "$example" 2>/dev/null) ||
        status=$?
    # The examples that keep the bad bytes as text report them, with status 1.
    ((status <= 1)) || fail "example '$example' ended with status $status"
done <<<"$examples"
printf 'text \xe3\x81\x82\xe4\xba\x9c and a bad byte \x80, another \xfd\n' >"$scratch/want"
cmp -s "$scratch/restored.txt" "$scratch/want" ||
    fail "the restoring example does not give the file's bytes back:
$(od -An -tx1 "$scratch/restored.txt" 2>&1)"

# The examples again on clean input, every file they name in place: each must succeed, the
# bridge's (iconv with GCONV_PATH) through the build's gconv directory. A sanitized build's
# bridge cannot be loaded into glibc's iconv, which lacks the sanitizer's run-time.
clean=$scratch/clean
mkdir "$clean"
printf 'text \xe3\x81\x82\xe4\xba\x9c and ASCII\r\nline two\r\n' >"$clean/in.txt"
iconv -f UTF-8 -t SHIFT_JIS "$clean/in.txt" >"$clean/in.sjis"
iconv -f UTF-8 -t UTF-16LE "$clean/in.txt" >"$clean/in.utf16"
iconv -f UTF-8 -t EUC-JP "$clean/in.txt" >"$clean/in.euc"
cp "$clean/in.sjis" "$clean/notes.txt"
cp "$clean/in.sjis" "$clean/memo.txt"
gconv=$(dirname "$tool")/../gconv
examples=$(sed -n '/^EXAMPLES/,/^SEE ALSO/p' <<<"$text" |
    sed -n 's/^ *\(\(pckconv\|iconv\) .*\)$/\1/p' | sed 's/ *#.*//')
while IFS= read -r example; do
    if [[ $example == iconv* ]] && { [[ -n ${ICV_SANITIZED:-} ]] || [[ ! -d $gconv ]]; }; then
        continue
    fi
    (cd "$clean" && GCONV_PATH=$gconv PATH="$(dirname "$tool"):$PATH" bash -c "$example") ||
        fail "example '$example' failed on clean input"
done <<<"$examples"
cmp -s "$clean/notes.txt" "$clean/in.txt" || fail "--in-place did not leave notes.txt in UTF-8"
cmp -s "$clean/again.sjis" "$clean/in.sjis" || fail "the round trip did not give in.sjis back"
echo "manual page formats cleanly, lists every option, and its examples run"
