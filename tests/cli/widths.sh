#!/usr/bin/env bash
# Everything pckconv prints for a reader, and its manual page as man formats it on an
# 80-column terminal, fits 80 columns: every line of `--help`, of `-l`, and of the page
# formatted by groff (and by man, where it is installed).
# Usage: tests/cli/widths.sh PCKCONV MANUAL_PAGE
set -euo pipefail
tool=$1
page=$2
export LC_ALL=C.UTF-8  # ${#line} counts characters
fail() { echo "FAIL: $*" >&2; exit 1; }

# Reads text on standard input; fails naming the first line wider than 80 columns.
fits() {
    local what=$1 line n=0
    while IFS= read -r line; do
        n=$((n + 1))
        ((${#line} <= 80)) || fail "$what, line $n, is ${#line} columns wide: $line"
    done
    ((n > 0)) || fail "$what printed nothing"
}

"$tool" --help | fits "--help"
"$tool" -l | fits "-l"
if command -v groff >/dev/null; then
    groff -t -man -Tutf8 -rLL=78n "$page" 2>/dev/null | sed 's/.\x08//g' | fits "the manual page"
fi
if command -v man >/dev/null; then
    MANWIDTH=80 MAN_KEEP_FORMATTING= man -P cat -l "$page" 2>/dev/null | sed 's/.\x08//g' |
        fits "man -l"
fi
echo "--help, -l and the manual page fit 80 columns"
