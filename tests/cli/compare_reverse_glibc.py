#!/usr/bin/env python3
"""pckconv -f UTF-8 -t SJIS against glibc's iconv -f UTF-8 -t CP932 on real UTF-8 text, and
the round trip Shift_JIS -> UTF-8 -> Shift_JIS.

Usage: compare_reverse_glibc.py PCKCONV FILE...  (files are UTF-8 text; a .gz is unpacked,
and a file named *edict* is read as EUC-JP and turned into UTF-8 first).

For each file: both tools convert it, dropping what has no code (pckconv
--non-identical=discard, iconv -c); the two results must be equal byte for byte once the
characters the two mappings are known to treat apart are taken out of the input (the README
lists them: the forms code page 932 gives seven cells, glibc's one-way fallbacks, and U+00A6,
which only this mapping has). Then pckconv's Shift_JIS result goes to UTF-8 with
--illegal=hex --non-identical=hex and back with --restore-hex, and must come back byte for
byte; so must the same file with bad bytes planted in it, but for a lead byte cut by the end,
incomplete input replaced by U+FFFD, which comes back as "?". Exit status 0 when every file holds,
1 otherwise, 77 when no file was given or found.
"""
import gzip
import os
import subprocess
import sys

# Characters the two mappings convert differently (see the README's table).
APART = "\u00a6\uff5e\u2225\uff0d\uffe0\uffe1\uffe2\uffe4\u00a5\u203e\u2014"


def run(cmd, data):
    p = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout


def text_of(path):
    raw = open(path, "rb").read()
    if path.endswith(".gz"):
        raw = gzip.decompress(raw)
    if "edict" in os.path.basename(path):
        raw = raw.decode("euc_jp", errors="replace").encode("utf-8")
    return raw


def check(pckconv, path):
    data = text_of(path)
    text = data.decode("utf-8", errors="surrogateescape")
    plain = "".join(c for c in text if c not in APART).encode("utf-8", errors="surrogateescape")
    ours = run([pckconv, "-f", "UTF-8", "-t", "SJIS", "--non-identical=discard", "-c", "-s"], plain)[1]
    theirs = run(["iconv", "-c", "-f", "UTF-8", "-t", "CP932"], plain)[1]
    problems = []
    if ours != theirs:
        at = next(i for i in range(min(len(ours), len(theirs)) + 1)
                  if i >= min(len(ours), len(theirs)) or ours[i] != theirs[i])
        problems.append(f"differs from glibc CP932 at byte {at} of the output")
    sjis = run([pckconv, "-f", "UTF-8", "-t", "SJIS", "-s"], data)[1]
    # The same Shift_JIS with bad bytes planted after a line in its middle (between two
    # characters): 0x80, 0xFF, a lead byte before a space, 0xFD, and a lead byte cut by the end.
    middle = sjis.find(b"\n", len(sjis) // 2) + 1
    planted = b"\x80" + sjis[:middle] + b"\xff\x81\x20" + sjis[middle:] + b"\xfd\x81"
    # The cut lead byte is incomplete input, replaced by U+FFFD, which comes back as "?": every
    # other byte comes back as it was.
    for name, original, want in (("round trip", sjis, sjis),
                                 ("round trip of planted bad bytes", planted, planted[:-1] + b"?")):
        status, utf8 = run([pckconv, "-f", "SJIS", "-t", "UTF-8", "--illegal=hex",
                            "--non-identical=hex", "--incomplete=replace", "-s"], original)
        status, back = run([pckconv, "-f", "UTF-8", "-t", "SJIS", "--restore-hex", "-s"], utf8)
        if back != want:
            problems.append(f"{name} is not the identity")
    for p in problems:
        print(f"{path}: {p}")
    return not problems


def main():
    if len(sys.argv) < 3:
        print("no files to compare: skipped")
        return 77
    pckconv = sys.argv[1]
    files = [f for f in sys.argv[2:] if os.path.isfile(f)]
    if not files:
        print("none of the files is installed: skipped")
        return 77
    # A sanitizer build runs the tool many times slower; every eighth file still exercises
    # each kind of text there, and the plain build compares them all.
    if os.environ.get("ICV_SANITIZED"):
        files = files[::8]
    bad = [f for f in files if not check(pckconv, f)]
    print(f"{len(files) - len(bad)} of {len(files)} files hold")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
