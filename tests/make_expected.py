#!/usr/bin/env python3
"""Writes tests/data/pck_to_utf32.txt, the expected result of converting every PCK wide
character on its own: one line per unit value, "0x085F<TAB>0x4E9C" for a character and
"0x0080<TAB>EILSEQ" for a unit that is refused.

It is built from Microsoft's code page 932 table alone, plus the few documented places where
the converter deliberately differs from that code page. It shares nothing with the table
generator, so the two can check each other. Usage: make_expected.py [--check].
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CP932 = os.path.join(os.path.dirname(HERE), "tools", "mappings", "CP932.TXT")
LISTING = os.path.join(HERE, "data", "pck_to_utf32.txt")

# Where the converter gives a value other than code page 932's for the same code: six JIS X
# 0208 cells keep their JIS X 0208 values, and the IBM NOT SIGN and BROKEN BAR (with their
# NEC-selected twins) take the plain Latin-1 characters.
DIFFERS_FROM_CP932 = {
    0x8160: 0x301C, 0x8161: 0x2016, 0x817C: 0x2212, 0x8191: 0x00A2, 0x8192: 0x00A3,
    0x81CA: 0x00AC,
    0xFA54: 0x00AC, 0xEEF9: 0x00AC, 0xFA55: 0x00A6, 0xEEFA: 0x00A6,
}

# Unit values above the double-byte range that are checked as well.
SAMPLE_ABOVE = [0x3C7A, 0x3C7B, 0x3CFF, 0x4000, 0xFFFF, 0x10041, 0x10049, 0x7FFFFFFF,
                0x80000000, 0x80000041, 0xFFFFFFFF]


def load_cp932():
    table = {}
    with open(CP932, encoding="latin-1") as f:
        for raw in f:
            parts = raw.split("#")[0].split()
            if len(parts) == 2:
                table[int(parts[0], 16)] = int(parts[1], 16)
    return table


def shift_jis_of(unit):
    """The Shift_JIS code a wide-character unit stands for, or None for an illegal unit."""
    if unit < 0x80 or 0xA1 <= unit < 0xE0:
        return unit
    if 0x100 <= unit < 0x1FBD:
        code = unit + 0x8040
    elif 0x1FBD <= unit < 0x3C7A:
        code = unit + 0xC083
    else:
        return None
    trail = code % 256
    if 0x40 <= trail <= 0xFC and trail != 0x7F:
        return code
    return None


def private_use(code):
    """Lead bytes 0xF0-0xF9 run through U+E000 upward, 188 codes per lead byte."""
    lead, trail = divmod(code, 256)
    return 0xE000 + (lead - 0xF0) * 188 + trail - 0x40 - (trail > 0x7F)


def expected(unit, cp932):
    code = shift_jis_of(unit)
    if code is None:
        return "EILSEQ"
    lead = code >> 8
    if code in DIFFERS_FROM_CP932:
        value = DIFFERS_FROM_CP932[code]
    elif 0xF0 <= lead <= 0xF9:
        value = private_use(code)
    elif lead in (0xEB, 0xEC):
        value = 0xFFFD
    elif lead in (0xED, 0xEE, 0xEF, 0xFA, 0xFB, 0xFC):
        if code not in cp932:
            return "EILSEQ"
        value = cp932[code]
    else:
        value = cp932.get(code, 0xFFFD)
    return f"0x{value:04X}"


def listing():
    cp932 = load_cp932()
    lines = [f"0x{unit:04X}\t{expected(unit, cp932)}"
             for unit in list(range(0x3C7A)) + SAMPLE_ABOVE]
    return "\n".join(lines) + "\n"


def main():
    text = listing()
    if "--check" in sys.argv[1:]:
        with open(LISTING, encoding="ascii") as f:
            if f.read() != text:
                print("tests/data/pck_to_utf32.txt is stale: run tests/make_expected.py")
                return 1
        return 0
    os.makedirs(os.path.dirname(LISTING), exist_ok=True)
    with open(LISTING, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
