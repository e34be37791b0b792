#!/usr/bin/env bash
# The manual page as a reader meets it: it formats without a warning on an 80-column
# terminal (man sets a line length of 78 there), and it describes every option that
# `pckconv --help` lists. Skipped (77) where groff is not installed.
# Usage: tests/test_manual.sh PCKCONV MANUAL_PAGE
set -euo pipefail
tool=$1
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
echo "manual page formats cleanly and lists every option"
