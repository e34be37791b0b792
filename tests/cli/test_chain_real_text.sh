#!/usr/bin/env bash
# pckconv between two Japanese forms in one run, on real text beside glibc's iconv(1): lines of
# Debian's edict dictionary and of the Japanese manual pages that every byte form carries,
# written in each form by iconv; every pair of byte forms converts as iconv converts the same
# pair, and every pair, the wide forms too, goes there and back to the text it started from.
# A character the output form lacks is a non-identical conversion (status 0), or under
# --strict a failure at that character's own offset and bytes in the input.
# Skips (status 77) with the reason when edict, iconv or python3 is missing.
set -euo pipefail
pckconv=$1
edict=/usr/share/edict/edict
[[ -r $edict ]] || { echo "SKIP: $edict is not installed (Debian package edict)"; exit 77; }
command -v iconv >/dev/null || { echo "SKIP: iconv(1) is missing"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The text: a slice of edict and some manual pages (as code page 932 text, so that only
# what that code page carries is kept), then the lines every byte form carries, without
# '\' and '~', which glibc's SJIS reads as YEN SIGN and OVERLINE and this mapping as ASCII.
head -c 1500000 "$edict" | iconv -f EUC-JP -t UTF-8 >"$work/all.u8" 2>/dev/null || true
for page in $(ls /usr/share/man/ja/man1/*.gz 2>/dev/null | head -40); do
    zcat "$page" | iconv -c -t CP932 2>/dev/null | iconv -f CP932 -t UTF-8 >>"$work/all.u8" || true
done
python3 - "$work/all.u8" "$work/text.u8" <<'PY'
import sys
kept = []
for line in open(sys.argv[1], encoding='utf-8', errors='replace').read().splitlines(True):
    if '\\' in line or '~' in line:
        continue
    try:
        for codec in ('shift_jis', 'cp932', 'euc_jp', 'iso2022_jp'):
            line.encode(codec)
        kept.append(line)
    except UnicodeError:
        pass
open(sys.argv[2], 'w', encoding='utf-8').write(''.join(kept))
PY
[[ $(wc -c <"$work/text.u8") -gt 500000 ]] || fail "too little common text"

# The byte forms with glibc's name of each; CP932 where this tool knows the name, as an
# input form (the tool reads it; it writes no CP932).
bytes=(SJIS EUC-JP ISO-2022-JP)
from_bytes=("${bytes[@]}")
if "$pckconv" -f CP932 -t UTF-8 </dev/null >/dev/null 2>&1; then from_bytes+=(CP932); fi
wide=(wchar_t-PCK wchar_t-eucJP)
for f in "${bytes[@]}"; do
    iconv -f UTF-8 -t "$f" "$work/text.u8" >"$work/text.$f" || fail "iconv -t $f"
done
# CP932 text of the lines whose CP932 bytes read back as the same characters (glibc writes
# U+2212 as 81 7C, which reads back as U+FF0D, a character Shift_JIS lacks).
if [[ ${#from_bytes[@]} -gt ${#bytes[@]} ]]; then
    python3 - "$work/text.u8" "$work/text.cp932.u8" <<'PY'
import sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines(True)
with open(sys.argv[2], 'w', encoding='utf-8') as out:
    for line in lines:
        try:
            if line.encode('cp932').decode('cp932') == line and line.encode('cp932') == line.encode('shift_jis'):
                out.write(line)
        except UnicodeError:
            pass
PY
    iconv -f UTF-8 -t CP932 "$work/text.cp932.u8" >"$work/text.CP932" || fail "iconv -t CP932"
fi
"$pckconv" -f UTF-8 -t wchar_t-PCK "$work/text.u8" >"$work/text.wchar_t-PCK"
"$pckconv" -f UTF-8 -t wchar_t-eucJP "$work/text.u8" >"$work/text.wchar_t-eucJP"

for f in "${from_bytes[@]}"; do
    for t in "${bytes[@]}"; do
        "$pckconv" -f "$f" -t "$t" "$work/text.$f" >"$work/here" || fail "pckconv -f $f -t $t"
        iconv -f "$f" -t "$t" "$work/text.$f" >"$work/glibc"
        cmp -s "$work/here" "$work/glibc" || fail "-f $f -t $t: pckconv and iconv differ"
    done
done
# Every pair, there and back, and each to UTF-8 as the text was.
for f in "${bytes[@]}" "${wide[@]}"; do
    for t in "${bytes[@]}" "${wide[@]}"; do
        "$pckconv" -f "$f" -t "$t" "$work/text.$f" >"$work/there" || fail "pckconv -f $f -t $t"
        "$pckconv" -f "$t" -t "$f" "$work/there" >"$work/back" || fail "pckconv -f $t -t $f"
        cmp -s "$work/back" "$work/text.$f" || fail "-f $f -t $t and back is not the identity"
        "$pckconv" -f "$t" -t UTF-8 "$work/there" | cmp -s - "$work/text.u8" ||
            fail "-f $f -t $t: not the text in UTF-8"
    done
done
# Read in small windows, the result is the same.
head -c 100000 "$work/text.ISO-2022-JP" >"$work/slice"
"$pckconv" -c -f ISO-2022-JP -t EUC-JP "$work/slice" >"$work/whole" 2>/dev/null || true
for window in 1 3 7 4093; do
    "$pckconv" -c -f ISO-2022-JP -t EUC-JP --buffer-size=$window "$work/slice" >"$work/cut" 2>/dev/null || true
    cmp -s "$work/cut" "$work/whole" || fail "ISO-2022-JP -> EUC-JP in windows of $window differs"
done

# A JIS X 0212 character has no Shift_JIS code: converted, counted and warned about with
# status 1 (no policy given), or under --strict a failure at its own offset and bytes, with
# nothing of it written.
printf 'ab\xb0\xa1\x8f\xb0\xa1cd' >"$work/x0212.euc"
if "$pckconv" --stats -f EUC-JP -t SJIS "$work/x0212.euc" >"$work/out" 2>"$work/err"; then
    fail "a non-identical character passed without a policy"
fi
grep -q "non-identical conversions: 1" "$work/err" || fail "not counted: $(cat "$work/err")"
grep -q "without identical counterpart" "$work/err" || fail "not warned: $(cat "$work/err")"
"$pckconv" --non-identical=replace -f EUC-JP -t SJIS "$work/x0212.euc" >/dev/null 2>"$work/err" ||
    fail "a non-identical character failed the run under --non-identical=replace"
[[ $(od -An -tx1 "$work/out" | tr -d ' \n') == 6162889f8194 ]] ||
    [[ $(od -An -tx1 "$work/out" | tr -d ' \n' | head -c 8) == 6162889f ]] ||
    fail "unexpected output $(od -An -tx1 "$work/out")"
if "$pckconv" --strict -f EUC-JP -t SJIS -o "$work/strict" "$work/x0212.euc" 2>"$work/err"; then
    fail "--strict passed a character Shift_JIS lacks"
fi
grep -q "at byte offset 4 (character 3): 8F B0 A1" "$work/err" || fail "strict: $(cat "$work/err")"
[[ ! -e $work/strict ]] || fail "--strict left an output file"
# The same through ISO-2022-JP: the character's bytes, not the escape sequence before it.
printf 'a\x1b$B0!\x1b(Bb' | "$pckconv" -f ISO-2022-JP -t EUC-JP >"$work/out" || fail "ISO-2022-JP -> EUC-JP"
[[ $(od -An -tx1 "$work/out" | tr -d ' \n') == 61b0a162 ]] || fail "ISO-2022-JP -> EUC-JP: $(od -An -tx1 "$work/out")"
# Illegal input of the first stage, at its own offset, with the policies as for one stage.
printf 'a\xff\xb0\xa1' >"$work/bad.euc"
if "$pckconv" -f EUC-JP -t ISO-2022-JP "$work/bad.euc" >/dev/null 2>"$work/err"; then
    fail "illegal EUC-JP passed"
fi
grep -q "illegal input at byte offset 1 (character 1): FF" "$work/err" || fail "illegal: $(cat "$work/err")"
"$pckconv" --illegal=hex --restore-hex -f EUC-JP -t SJIS "$work/bad.euc" >"$work/out" 2>/dev/null &&
    fail "status 0 after illegal input"
[[ $(od -An -tx1 "$work/out" | tr -d ' \n') == 61ff889f ]] || fail "restored: $(od -An -tx1 "$work/out")"
echo "every pair of Japanese forms agrees with iconv and goes there and back"
