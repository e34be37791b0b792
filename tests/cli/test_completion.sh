#!/usr/bin/env bash
# The bash completion against the tool itself: it offers exactly the options `--help` lists
# and exactly the encoding names `-l` lists, and completes values after "=" and in any case.
# Usage: tests/cli/test_completion.sh PCKCONV COMPLETION_FILE
set -euo pipefail
tool=$1
# shellcheck disable=SC1090
source "$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The completions of the command line given as words, the last one being completed.
complete_words() {
    COMP_WORDS=(pckconv "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _pckconv
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

help_options=$("$tool" --help | grep -oE '(^|[ ,])--?[a-zA-Z][a-z-]*' | tr -d ' ,' | sort -u)
offered=$( { complete_words --; complete_words -; } | sed 's/=$//' | sort -u)
[[ $help_options == "$offered" ]] ||
    fail "options: --help and the completion differ:
$(diff <(echo "$help_options") <(echo "$offered") || true)"

# "-l" prints a heading for the input forms (-f) and one for the output forms (-t), each
# followed by a line a form: its names, separated by ", ", then two spaces and what it is;
# names too wide for the column are alone on their line, what it is indented on the next.
listed() {
    "$tool" -l | awk -v want="$1" '
        /^[^ ]/ { on = index($0, want) > 0; next }
        /^   / { next }
        on {
            sub(/^ +/, ""); sub(/  .*$/, "")
            n = split($0, names, ", "); for (i = 1; i <= n; i++) print names[i]
        }
    ' | sort
}
[[ $(listed "(-f)") == "$(complete_words -f '')" ]] ||
    fail "input names: -l says $(listed "(-f)" | xargs), the completion $(complete_words -f '' | xargs)"
[[ $(listed "(-t)") == "$(complete_words --to-code '')" ]] ||
    fail "output names: -l says $(listed "(-t)" | xargs), the completion $(complete_words -t '' | xargs)"

check() {  # expected (one line, space-separated), words...
    local want=$1
    shift
    local got
    got=$(complete_words "$@" | xargs)
    [[ $got == "$want" ]] || fail "completing '$*': got '$got', want '$want'"
}
check "discard fail hex replace" --illegal = ""
check "hex" --illegal = h
check "fail replace" --incomplete =
check "SHIFT-JIS SHIFT_JIS SJIS SJIS-WIN" -f s
check "SJIS SJIS-WIN" --from-code sj
check "--to-code=UTF-16 --to-code=UTF-16BE --to-code=UTF-16LE" --to-code=utf-1
check "--illegal=" --ill
echo "completion matches the tool"
