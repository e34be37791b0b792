#!/usr/bin/env python3
"""Writes tests/data/ucs_to_pck.txt, the expected result of converting every Unicode value to
PCK: one line per value that has a PCK code, "0x4E9C<TAB>0x889F"; every Unicode scalar value
not listed has no counterpart, and a surrogate or a value above 0x10FFFF is illegal.

It turns round tests/make_expected.py's forward expectation, which comes from Microsoft's code
page 932 table alone plus the documented places where the converter differs from it, and
settles a value that several codes give by the stated rule: the lowest code, a code of the
NEC-selected IBM extensions (lead bytes 0xED-0xEE) only when no other code gives the value.
It shares nothing with the table generator. Usage: make_expected_to_pck.py [--check].
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_expected  # noqa: E402

LISTING = os.path.join(HERE, "data", "ucs_to_pck.txt")


def code_of_unit(unit):
    if unit < 0x100:
        return unit
    return unit + 0x8040 if unit < 0x1FBD else unit + 0xC083


def listing():
    cp932 = make_expected.load_cp932()
    codes = {}
    for unit in range(0x3C7A):
        value = make_expected.expected(unit, cp932)
        if value in ("EILSEQ", "0xFFFD"):
            continue
        codes.setdefault(int(value, 16), []).append(code_of_unit(unit))
    chosen = {}
    for value, candidates in codes.items():
        plain = [c for c in candidates if c >> 8 not in (0xED, 0xEE)]
        chosen[value] = min(plain or candidates)
    lines = [f"0x{v:04X}\t0x{chosen[v]:04X}" for v in sorted(chosen)]
    return "\n".join(lines) + "\n"


def main():
    text = listing()
    if "--check" in sys.argv[1:]:
        with open(LISTING, encoding="ascii") as f:
            if f.read() != text:
                print("tests/data/ucs_to_pck.txt is stale: run tests/make_expected_to_pck.py")
                return 1
        return 0
    with open(LISTING, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
