#!/usr/bin/env python3
"""Writes tests/module/data/euc_to_utf32.txt, the expected Unicode value of every EUC wide
character of the four code sets on its own: one line per unit, "0x300010A1<TAB>0x3000".

Built from the published JIS X 0208 table (JIS0208.TXT, JIS and Unicode columns), the JIS X
0212 index (index-jis0212.txt) and, for the vendor rows that neither has, code page 932
(CP932.TXT): the NEC symbols of JIS X 0208 row 13 and the IBM extensions that JIS X 0212
lacks, in rows 83-84 of code set 3. It shares nothing with the table generator, so the two
check each other. Usage: make_euc_expected.py [--check].
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAPPINGS = os.path.join(HERE, "..", "..", "tools", "mappings")
LISTING = os.path.join(HERE, "data", "euc_to_utf32.txt")

NONE = 0xFFFD
SET1, SET2, SET3 = 0x30000000, 0x10000000, 0x20000000

# Where the converter gives another value than the published tables: JIS X 0208 1-32 is the
# FULLWIDTH REVERSE SOLIDUS (JIS0208.TXT gives U+005C, which is ASCII's), and JIS X 0212 2-23
# the FULLWIDTH TILDE (the index gives U+007E, ASCII's too).
SET1_DIFFERS = {(1, 32): 0xFF3C}
SET3_DIFFERS = {(2, 23): 0xFF5E}
# IBM extensions that stand elsewhere already: NOT SIGN and BECAUSE (JIS X 0208 2-44, 2-72)
# and BROKEN BAR (JIS X 0212 2-35 holds U+00A6).
IBM_ELSEWHERE = {0xFFE2, 0x2235, 0xFFE4}
NUMERO = 0x2116  # its own cell in row 84, though JIS X 0212 has it too


def data_lines(name):
    with open(os.path.join(MAPPINGS, name), encoding="utf-8") as f:
        for raw in f:
            fields = raw.split("#")[0].split()
            if fields:
                yield fields


def set1():
    cells = {}
    for fields in data_lines("JIS0208.TXT"):
        jis, ucs = int(fields[1], 16), int(fields[2], 16)
        cells[(jis >> 8) - 0x20, (jis & 0xFF) - 0x20] = ucs
    cp932 = {int(f[0], 16): int(f[1], 16) for f in data_lines("CP932.TXT") if len(f) == 2}
    for sjis in range(0x8740, 0x879D):  # NEC row 13: trail 0x40-0x9C, cells 1-94
        if sjis == 0x877F:
            continue
        cell = sjis - 0x8740 + 1 - (sjis > 0x877F)
        if sjis in cp932:
            cells[13, cell] = cp932[sjis]
    cells.update(SET1_DIFFERS)
    for row in range(85, 95):
        for cell in range(1, 95):
            cells[row, cell] = 0xE000 + (row - 85) * 94 + cell - 1
    return cells, cp932


def set3(cp932):
    cells = {}
    for fields in data_lines("index-jis0212.txt"):
        pointer, ucs = int(fields[0]), int(fields[1], 16)
        cells[pointer // 94 + 1, pointer % 94 + 1] = ucs
    cells.update(SET3_DIFFERS)
    held = set(cells.values())
    own = [cp932[c] for c in range(0xFA40, 0xFC4C) if c in cp932
           and (cp932[c] not in held or cp932[c] == NUMERO) and cp932[c] not in IBM_ELSEWHERE]
    assert len(own) == 106, len(own)
    for i, ucs in enumerate(own):  # from 83-83 on
        at = 82 * 94 + 82 + i
        cells[at // 94 + 1, at % 94 + 1] = ucs
    for row in range(85, 95):
        for cell in range(1, 95):
            cells[row, cell] = 0xE3AC + (row - 85) * 94 + cell - 1
    return cells


def listing():
    one, cp932 = set1()
    three = set3(cp932)
    lines = []
    for b in range(0x100):  # code set 0: ASCII, the C1 controls, nothing above
        lines.append((b, b if b < 0xA0 else NONE))
    for low in range(0x21, 0x7F):  # code set 2: half-width katakana 0xA1-0xDF
        lines.append((SET2 + low, 0xFF61 + low - 0x21 if low <= 0x5F else NONE))
    for base, cells in ((SET1, one), (SET3, three)):
        for row in range(1, 95):
            for cell in range(1, 95):
                unit = base + (row + 0x20) * 0x80 + cell + 0x20
                lines.append((unit, cells.get((row, cell), NONE)))
    return "".join(f"0x{u:08X}\t0x{v:04X}\n" for u, v in lines)


def main():
    text = listing()
    if "--check" in sys.argv[1:]:
        with open(LISTING, encoding="ascii") as f:
            if f.read() != text:
                print("tests/module/data/euc_to_utf32.txt is stale: run "
                      "tests/module/make_euc_expected.py")
                return 1
        return 0
    os.makedirs(os.path.dirname(LISTING), exist_ok=True)
    with open(LISTING, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
