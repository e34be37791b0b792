#!/usr/bin/env bash
# Runs the README's examples as they are written: every ```sh block, line for line, in a
# scratch directory holding the input files the examples name, with the build's pckconv
# first on PATH and "build" naming the build directory; and the ```c program, compiled and
# run beside the module and away from it. Blocks that build or install the project are
# left to CI and the install test. Each example must succeed on clean input.
# Usage: tests/cli/test_readme.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/pckconv-readme-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# One file a block: block.N.sh or block.N.c, N counting from 1 in the README's order.
awk -v dir="$scratch" '
    /^```(sh|c)$/ { n++; lang = substr($0, 4); file = dir "/block." n "." lang; next }
    /^```/ { file = ""; next }
    file != "" { print > file }
' "$source_dir/README.md"

# The inputs the examples name: clean Shift_JIS text, the same text as wide characters and
# in Unicode forms, and wide text holding replacement text to restore.
work=$scratch/work
mkdir "$work"
ln -s "$build" "$work/build"
iconv -f UTF-8 -t SHIFT_JIS "$source_dir/bench/seed_ja.txt" >"$work/in.sjis"
"$build/cli/pckconv" -f SJIS -t wchar_t-PCK -o "$work/in.wide" "$work/in.sjis"
printf 'abc IL--41 NI--42 def\n' | "$build/cli/pckconv" -f SJIS -t wchar_t-PCK >"$work/replaced.wide"
# The way back's inputs: the same text in UTF-8, UTF-16LE and EUC-JP.
cp "$source_dir/bench/seed_ja.txt" "$work/in.txt"
iconv -f UTF-8 -t UTF-16LE "$work/in.txt" >"$work/in.utf16"
iconv -f UTF-8 -t EUC-JP "$work/in.txt" >"$work/in.euc"

ran=0
for block in "$scratch"/block.*.sh; do
    first=$(grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$block" | head -n 1)
    case $first in
        scripts/* | cmake* | ctest* | sudo*) continue ;;  # building and installing
    esac
    # A sanitized module or bridge cannot be loaded into a program built without the
    # sanitizer's run-time, such as glibc's iconv.
    if [[ -n ${ICV_SANITIZED:-} ]] && grep -q GCONV_PATH "$block"; then
        continue
    fi
    echo "== $(basename "$block")"
    cat "$block"
    # A shell of its own, so that -e holds inside it whatever the caller tests.
    (cd "$work" && PATH="$build/cli:$PATH" bash -e -o pipefail -c '
        trap '\''echo "README example failed with status $?: $BASH_COMMAND" >&2'\'' ERR
        source "$1" >/dev/null' example "$block") || fail "$(basename "$block")"
    ran=$((ran + 1))
done
((ran > 0)) || fail "no shell examples found"

for program in "$scratch"/block.*.c; do
    echo "== $(basename "$program")"
    cc -std=c11 -Wall -Werror -I "$source_dir/module" -o "$scratch/example" "$program" -ldl ||
        fail "the C example does not compile"
    want=$(sed -n 's|.*/\* *\([0-9].*bytes:[0-9A-F ]*\) *\*/.*|\1|p' "$program" | sed 's/ *$//')
    [[ -n $want ]] || fail "the C example's expected output comment was not found"
    if [[ -z ${ICV_SANITIZED:-} ]]; then
        got=$(cd "$build/module" && "$scratch/example") ||
            fail "the C example failed beside the module"
        [[ $got == "$want" ]] || fail "the C example printed '$got', its comment says '$want'"
    fi
    status=0
    (cd "$scratch" && "$scratch/example") >/dev/null 2>"$scratch/err" || status=$?
    ((status != 0 && status < 128)) ||
        fail "away from the module the C example ended with status $status, not a clean failure"
done
echo "all README examples ran"
