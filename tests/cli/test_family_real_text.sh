#!/usr/bin/env bash
# pckconv on real EUC-JP and ISO-2022-JP text beside glibc's iconv(1) and Python's codecs:
# Debian's edict dictionary (EUC-JP, 19 MB) converts to UTF-8 exactly as iconv converts it;
# its ISO-2022-JP form (made by iconv, leaving out the JIS X 0212 characters that
# ISO-2022-JP lacks) decodes here as iconv and Python's iso2022_jp decode it, read in windows
# of any size; and bad input gets a message naming the offset and a failing status.
# Skips (status 77) with the reason when edict or iconv is missing.
set -euo pipefail
pckconv=$1
edict=/usr/share/edict/edict
[[ -r $edict ]] || { echo "SKIP: $edict is not installed (Debian package edict)"; exit 77; }
command -v iconv >/dev/null || { echo "SKIP: iconv(1) is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# EUC-JP to UTF-8, the whole dictionary: no code is converted otherwise than glibc does.
"$pckconv" -f EUC-JP -t UTF-8 "$edict" >"$work/here.utf8" || fail "pckconv -f EUC-JP failed on edict"
iconv -f EUC-JP -t UTF-8 "$edict" >"$work/glibc.utf8"
cmp "$work/here.utf8" "$work/glibc.utf8" || fail "edict: pckconv and iconv differ"
# The name's other spelling, and a slice read a few bytes at a time.
head -c 300000 "$edict" >"$work/slice.euc"
iconv -f EUC-JP -t UTF-8 "$work/slice.euc" >"$work/slice.glibc" 2>/dev/null || true
for window in 1 3 4093; do
    "$pckconv" -f eucjp -t UTF-8 --buffer-size=$window "$work/slice.euc" >"$work/slice.here" 2>/dev/null || true
    cmp -s "$work/slice.here" "$work/slice.glibc" || fail "edict slice in windows of $window differs"
done

# ISO-2022-JP of the same text, decoded by both, and by Python where it is present.
iconv -c -f EUC-JP -t ISO-2022-JP "$edict" >"$work/edict.jis" 2>/dev/null || true
[[ -s $work/edict.jis ]] || fail "iconv made no ISO-2022-JP text"
iconv -f ISO-2022-JP -t UTF-8 "$work/edict.jis" >"$work/jis.glibc"
for name in ISO-2022-JP JIS CSISO2022JP; do
    "$pckconv" -f $name -t UTF-8 "$work/edict.jis" >"$work/jis.here" || fail "pckconv -f $name failed"
    cmp "$work/jis.here" "$work/jis.glibc" || fail "ISO-2022-JP ($name): pckconv and iconv differ"
done
head -c 200000 "$work/edict.jis" >"$work/slice.jis"
"$pckconv" -f JIS -t UTF-32BE -c "$work/slice.jis" >"$work/slice.whole" 2>/dev/null || true
for window in 1 2 5 4093; do
    "$pckconv" -f JIS -t UTF-32BE -c --buffer-size=$window "$work/slice.jis" >"$work/slice.cut" 2>/dev/null || true
    cmp -s "$work/slice.cut" "$work/slice.whole" || fail "ISO-2022-JP in windows of $window differs"
done
if command -v python3 >/dev/null; then
    python3 - "$work/edict.jis" "$work/jis.here" <<'PY' || fail "Python's iso2022_jp decodes otherwise"
import sys
jis = open(sys.argv[1], 'rb').read()
here = open(sys.argv[2], 'rb').read()
sys.exit(0 if jis.decode('iso2022_jp').encode('utf-8') == here else 1)
PY
else
    echo "note: python3 is missing; the Python comparison is skipped"
fi

# The way back: EUC-JP -> UTF-8 -> EUC-JP and ISO-2022-JP -> UTF-8 -> ISO-2022-JP are the
# identity on the dictionary, and the ISO-2022-JP written here decodes with glibc's and
# Python's decoders to the same text, as theirs decodes here.
"$pckconv" -f UTF-8 -t EUC-JP "$work/here.utf8" >"$work/back.euc" || fail "pckconv -t EUC-JP failed"
cmp "$work/back.euc" "$edict" || fail "EUC-JP -> UTF-8 -> EUC-JP is not the identity on edict"
"$pckconv" -f UTF-8 -t wchar_t-eucJP "$work/slice.glibc" | "$pckconv" -f wchar_t-eucJP -t UTF-8 |
    cmp - "$work/slice.glibc" || fail "UTF-8 -> wchar_t-eucJP -> UTF-8 is not the identity"
"$pckconv" -f UTF-8 -t ISO-2022-JP "$work/jis.here" >"$work/back.jis" || fail "pckconv -t ISO-2022-JP failed"
"$pckconv" -f ISO-2022-JP -t UTF-8 "$work/back.jis" | cmp - "$work/jis.here" ||
    fail "ISO-2022-JP -> UTF-8 -> ISO-2022-JP does not decode back to the text"
iconv -f ISO-2022-JP -t UTF-8 "$work/back.jis" | cmp - "$work/jis.here" || fail "iconv decodes our ISO-2022-JP otherwise"
cmp "$work/back.jis" "$work/edict.jis" || fail "ISO-2022-JP written here differs from iconv's for the same text"
head -n 2000 "$work/jis.here" >"$work/lines.utf8"
"$pckconv" -f UTF-8 -t JIS "$work/lines.utf8" >"$work/lines.jis"
for window in 1 7; do
    "$pckconv" -f UTF-8 -t JIS --buffer-size=$window "$work/lines.utf8" | cmp - "$work/lines.jis" ||
        fail "ISO-2022-JP written from windows of $window differs"
done
if command -v python3 >/dev/null; then
    python3 - "$work/back.jis" "$work/jis.here" "$work/python.jis" <<'PY' || fail "Python and pckconv disagree on ISO-2022-JP"
import sys
ours = open(sys.argv[1], 'rb').read()
text = open(sys.argv[2], 'rb').read().decode('utf-8')
if ours.decode('iso2022_jp') != text:
    sys.exit(1)
open(sys.argv[3], 'wb').write(text.encode('iso2022_jp'))
PY
    "$pckconv" -f ISO-2022-JP -t UTF-8 "$work/python.jis" | cmp - "$work/jis.here" ||
        fail "Python's ISO-2022-JP decodes here otherwise"
fi

# Bad input: the offset and the bytes named, a failing status, nothing written as if complete.
set +e
msg=$(printf 'ab\xb0\x41' | "$pckconv" -f EUC-JP -t UTF-8 2>&1 >/dev/null)
status=$?
set -e
((status != 0)) || fail "illegal EUC-JP input succeeded"
[[ $msg == *"illegal input at byte offset 2"*"B0"* ]] || fail "illegal EUC-JP message: $msg"
set +e
msg=$(printf 'a\x1b$B0' | "$pckconv" -f ISO-2022-JP -t UTF-8 2>&1 >/dev/null)
status=$?
set -e
((status != 0)) || fail "cut ISO-2022-JP input succeeded"
[[ $msg == *"incomplete character at end of input at byte offset 4"* ]] || fail "cut ISO-2022-JP message: $msg"
# One text per offending byte, the escape sequence echoed before it.
out=$(printf '\x1b$B0!\x800!' | "$pckconv" -f ISO-2022-JP -t UTF-8 --illegal=hex -s 2>/dev/null || true)
[[ $out == "亜IL--1BIL--24IL--42IL--80亜" ]] || fail "echo in hex text: $out"
echo "ok"
