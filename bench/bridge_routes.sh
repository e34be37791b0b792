#!/usr/bin/env bash
# The glibc bridge's routes against glibc's own converters, whole processes timed pairwise in
# one run: glibc's iconv(1) from PCK wide characters through the bridge, and from the same
# text as Shift_JIS (CP932) through glibc's own converter, to UTF-32BE, UTF-8 and EUC-JP;
# and the bridge straight to UTF-8 against the bridge to UTF-32BE piped into glibc's
# UTF-32BE to UTF-8. Two texts: the benchmark's prose corpus and the Japanese manual pages
# installed on the machine (manpages-ja), each made into both forms. First, where Debian's
# edict is installed, the family's byte forms (PCKCONV-EUC-JP, PCKCONV-ISO-2022-JP) both ways
# against glibc's own EUC-JP and ISO-2022-JP on the same files.
# Usage: bench/bridge_routes.sh BUILD_DIR [WORK_DIR] [RUNS]
# Prints a Markdown table of median wall-clock seconds and the median of the pairwise ratios.
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$build/bridge-bench}
runs=${3:-9}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
if [[ ! -f $build/gconv/PCK-BRIDGE.so ]]; then
    echo "no bridge in $build/gconv; build first" >&2
    exit 1
fi

# Shift_JIS bytes to PCK wide characters: single bytes as they are, a double-byte code less
# 0x8040 (lead bytes 0x81-0x9F) or 0xC083 (lead bytes 0xE0-0xFC), four bytes, low byte first.
to_wide() {
    python3 - "$1" "$2" <<'PY'
import array, re, sys
data = open(sys.argv[1], "rb").read()
units = array.array("I")
for m in re.finditer(rb"[\x81-\x9f\xe0-\xfc][\x40-\xfc]|[\x00-\xff]", data, re.S):
    s = m.group()
    units.append(s[0] if len(s) == 1 else (s[0] << 8 | s[1]) - (0x8040 if s[0] < 0xA0 else 0xC083))
if sys.byteorder != "little":
    units.byteswap()
open(sys.argv[2], "wb").write(units.tobytes())
PY
}

if [[ ! -f $work/prose.sjis ]]; then
    python3 "$here/make_corpus.py" "$work/corpus" --chars 8400000 >/dev/null
    mv "$work/corpus/prose.sjis" "$work/prose.sjis"
    rm -rf "$work/corpus"
fi
if [[ ! -f $work/manpages.sjis ]] && [[ -d /usr/share/man/ja ]]; then
    # Every page in CP932, whatever its encoding (UTF-8 or EUC-JP), characters CP932 lacks
    # dropped; the whole repeated to about 8 million characters.
    : > "$work/manpages.once"
    find /usr/share/man/ja -name '*.gz' -print0 | sort -z | while IFS= read -r -d '' page; do
        zcat "$page" > "$work/page"
        from=EUC-JP
        iconv -f UTF-8 -t UTF-8 "$work/page" >/dev/null 2>&1 && from=UTF-8
        iconv -c -f "$from" -t CP932 "$work/page" >> "$work/manpages.once" 2>/dev/null || true
    done
    rm -f "$work/page"
    # Five characters are taken out: the module maps them as JIS X 0208 does, glibc's CP932
    # as Microsoft does (0x8160 U+301C or U+FF5E, 0x817C, 0x8191, 0x8192, 0x81CA), and the
    # outputs of the two sides are compared below.
    python3 - "$work/manpages.once" "$work/manpages.sjis" <<'PY'
import sys
text = open(sys.argv[1], "rb").read().decode("cp932")
text = text.translate({ord(c): None for c in "\uff5e\uff0d\uffe0\uffe1\uffe2"})
once = text.encode("cp932")
open(sys.argv[2], "wb").write(once * max(1, round(8_000_000 / len(text))))
PY
    rm -f "$work/manpages.once"
fi
texts=()
for t in prose manpages; do
    [[ -f $work/$t.sjis ]] || continue
    [[ -f $work/$t.wide ]] || to_wide "$work/$t.sjis" "$work/$t.wide"
    texts+=("$t")
done

# The family's byte forms: Debian's edict (EUC-JP, 19 MB), as UTF-8 and as glibc's
# ISO-2022-JP (without the JIS X 0212 characters, which ISO-2022-JP lacks), with its UTF-8.
family=""
if [[ -f /usr/share/edict/edict ]]; then
    [[ -f $work/edict.euc ]] || cp /usr/share/edict/edict "$work/edict.euc"
    [[ -f $work/edict.utf8 ]] || iconv -f EUC-JP -t UTF-8 "$work/edict.euc" > "$work/edict.utf8"
    if [[ ! -f $work/edict.jis ]]; then
        iconv -c -f UTF-8 -t ISO-2022-JP "$work/edict.utf8" > "$work/edict.jis" 2>/dev/null || true
        iconv -f ISO-2022-JP -t UTF-8 "$work/edict.jis" > "$work/edict.jis.utf8"
    fi
    family=$work
fi

# Each pair: A then B, alternately, after one run of each that is not counted and whose
# outputs must be the same. EUC-JP lacks a few characters of the texts (NEC's, IBM's, and
# those CP932 maps to other code points than JIS does): both sides drop them (-c), and so
# exit with status 1.
ICV_BENCH_FAMILY="$family" python3 - "$build/gconv" "$work" "$runs" "${texts[@]}" <<'PY'
import os, statistics, subprocess, sys, time
gconv, work, runs, texts = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
family = os.environ.get("ICV_BENCH_FAMILY", "")
bridge = dict(os.environ, GCONV_PATH=gconv)
plain = {k: v for k, v in os.environ.items() if k != "GCONV_PATH"}

def run(cmd, env, out=subprocess.DEVNULL):
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, shell=isinstance(cmd, str), stdout=out,
                          stderr=subprocess.PIPE)
    dropping = "-c" in cmd if isinstance(cmd, list) else False
    if done.returncode != 0 and not (dropping and done.returncode == 1):
        sys.exit(f"failed ({done.returncode}): {cmd}\n{done.stderr.decode(errors='replace')}")
    return time.perf_counter() - start

def same_output(a, env_a, b, env_b):
    with open(f"{work}/a.out", "wb") as fa, open(f"{work}/b.out", "wb") as fb:
        run(a, env_a, fa), run(b, env_b, fb)
    same = open(f"{work}/a.out", "rb").read() == open(f"{work}/b.out", "rb").read()
    os.remove(f"{work}/a.out"), os.remove(f"{work}/b.out")
    if not same:
        sys.exit(f"different outputs: {a} and {b}")

def timed(rows):
    for text, name_a, a, env_a, name_b, b, env_b in rows:
        same_output(a, env_a, b, env_b)
        ta, tb = [], []
        for _ in range(runs):
            ta.append(run(a, env_a))
            tb.append(run(b, env_b))
        ratio = statistics.median(x / y for x, y in zip(ta, tb))
        print(f"| {text} | {name_a} | {statistics.median(ta):.3f} | {name_b} | "
              f"{statistics.median(tb):.3f} | {ratio:.2f} |", flush=True)

print("| text | route | bridge s | peer | peer s | bridge / peer |")
print("|---|---|---|---|---|---|")
# The family's byte forms through the bridge against glibc's own EUC-JP and ISO-2022-JP.
if family:
    euc, utf8 = f"{family}/edict.euc", f"{family}/edict.utf8"
    jis, jis_utf8 = f"{family}/edict.jis", f"{family}/edict.jis.utf8"
    rows = []
    for to in ("UTF-8", "UTF-32BE", "UTF-16LE"):
        rows.append(("edict", f"PCKCONV-EUC-JP to {to}",
                     ["iconv", "-f", "PCKCONV-EUC-JP", "-t", to, euc], bridge,
                     f"glibc EUC-JP to {to}", ["iconv", "-f", "EUC-JP", "-t", to, euc], plain))
    rows.append(("edict", "UTF-8 to PCKCONV-EUC-JP",
                 ["iconv", "-f", "UTF-8", "-t", "PCKCONV-EUC-JP", utf8], bridge,
                 "glibc UTF-8 to EUC-JP", ["iconv", "-f", "UTF-8", "-t", "EUC-JP", utf8], plain))
    for to in ("UTF-8", "UTF-16LE"):
        rows.append(("edict, ISO-2022-JP", f"PCKCONV-ISO-2022-JP to {to}",
                     ["iconv", "-f", "PCKCONV-ISO-2022-JP", "-t", to, jis], bridge,
                     f"glibc ISO-2022-JP to {to}",
                     ["iconv", "-f", "ISO-2022-JP", "-t", to, jis], plain))
    rows.append(("edict, ISO-2022-JP", "UTF-8 to PCKCONV-ISO-2022-JP",
                 ["iconv", "-f", "UTF-8", "-t", "PCKCONV-ISO-2022-JP", jis_utf8], bridge,
                 "glibc UTF-8 to ISO-2022-JP",
                 ["iconv", "-f", "UTF-8", "-t", "ISO-2022-JP", jis_utf8], plain))
    timed(rows)
for text in texts:
    wide, sjis = f"{work}/{text}.wide", f"{work}/{text}.sjis"
    drop = {"EUC-JP": ["-c"]}
    pairs = [(f"WCHAR_T-PCK to {to}",
              ["iconv", *drop.get(to, []), "-f", "WCHAR_T-PCK", "-t", to, wide], bridge,
              f"glibc CP932 to {to}", ["iconv", *drop.get(to, []), "-f", "CP932", "-t", to, sjis],
              plain)
             for to in ("UTF-32BE", "UTF-8", "EUC-JP")]
    pairs.append(("WCHAR_T-PCK to UTF-8", ["iconv", "-f", "WCHAR_T-PCK", "-t", "UTF-8", wide],
                  bridge, "to UTF-32BE, piped to glibc's UTF-32BE to UTF-8",
                  f"GCONV_PATH='{gconv}' iconv -f WCHAR_T-PCK -t UTF-32BE '{wide}' | "
                  "iconv -f UTF-32BE -t UTF-8", plain))
    timed([(text, *pair) for pair in pairs])
PY
