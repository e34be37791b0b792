#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/corpus/. Seeds cover each
class of character, illegal and incomplete units, replacement text and every policy bit."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def units(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def text(s):
    return units(*(ord(c) for c in s))


SAMPLE = units(0x41, 0x85F, 0xB1, 0x1FBD, 0x500, 0xEB40 - 0xC083, 0xEEED - 0xC083,
               0xED40 - 0xC083, 0xFA54 - 0xC083, 0xF040 - 0xC083, 0xF540 - 0xC083, 0x80, 0, 0x3C79)
HEX = text("xIL--41NI--FFyIL--4a")
FLAGS = [0x0000, 0x0002, 0x0100, 0x0200, 0x0302, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000,
         0x1002, 0x3602, 0x0001]


def seeds():
    out = {}
    out["fuzz_iconv"] = [struct.pack("<H", f) + bytes([s, s, 0, 0]) + body
                         for f in FLAGS for s, body in ((3, SAMPLE), (0, HEX + b"\x41\x00"))]
    out["fuzz_iconvstr"] = [struct.pack("<H", f) + bytes([r]) + SAMPLE
                            for f in (0, 1, 2, 3, 0x0300) for r in (0, 3, 64)]
    out["fuzz_readers"] = [struct.pack("<H", f) + bytes([r]) + body
                           for f in FLAGS for r, body in ((0x81, SAMPLE), (0x40, HEX),
                                                          (0x41, units(0x300010A1, 0x20001821,
                                                                       0x10000031, 0x85, 0x100)))]
    out["fuzz_recognisers"] = [struct.pack("<H", f) + bytes([le]) + body
                               for f in (0x0400, 0x2000, 0x2400) for le in (0, 1)
                               for body in (text("IL--41"), text("NI--FF"),
                                            b"IL--7F" + bytes(18),
                                            b"\x00N\x00I\x00-\x00-\x00A\x000" + bytes(12))]
    hist = bytes([0x1B, 0x24, 0x42, 0xA5])
    out["fuzz_writers"] = [bytes([w, 0xA5, k, s]) + struct.pack("<I", r) +
                           struct.pack("<H", f) + bytes([room, 0x84]) + hist + b"\x3f\x01\x00\x00"
                           for w in range(0, 64, 5) for k, s in ((0, 1), (1, 0), (0x10, 2))
                           for r in (0xFFFD, 0x3F, 0x2122) for f, room in ((0x0200, 40), (0x1002, 7))]
    # Shift_JIS of every class: ASCII, katakana, kanji, NEC and IBM extensions, user-defined
    # cells, a lead byte without trail, bytes that begin nothing, a lead byte at the end.
    sjis = (b"a\x88\x9f\xb1\x81\x40\xeb\x40\xee\xed\xfa\x54\xf0\x40\x87\x40"
            b"\x81\x0a\x80\xa0\xfd\xffIL--41NI--FF\x00z\x88")
    kanji = b"\x93\xfa\x96\x7b\x8c\xea" * 24  # runs long enough for the vector kernels
    utf32 = b"".join(struct.pack(">I", v) for v in (0x41, 0x3042, 0x4E9C, 0xFF71, 0x1F600,
                                                     0xD800, 0x110000, 0x7F, 0x80, 0x7FF,
                                                     0x800, 0xFFFF, 0x10000, 0x10FFFF))
    out["fuzz_codecs"] = [bytes([op, room]) + body
                          for op, bodies in ((0, (sjis, kanji, sjis + kanji)),
                                             (1, (utf32, b"\x00\x00\x30\x42" * 40)),
                                             (2, (utf32,)), (3, (utf32,)), (4, (utf32,)),
                                             (5, (utf32 + b"\x00\x00",)))
                          for room in (0, 0x80, 0xC0, 0xFE) for body in bodies]
    # Settings: Shift_JIS input, output form, strict, stop at NUL; then flags and pieces.
    wide = SAMPLE + HEX + text("IL--") + b"\x5f\x08"
    out["fuzz_stream"] = [bytes([settings]) + struct.pack("<H", f) + bytes([len(p)]) + p + body
                          for settings, body in ((0x00, wide), (0x08, wide), (0x10, wide),
                                                 (0x20, wide), (0x01, sjis), (0x03, sjis),
                                                 (0x0B, sjis), (0x11, sjis), (0x21, sjis))
                          for f in (0x0000, 0x0302, 0x0400, 0x1002, 0x2600, 0x0801)
                          for p in (b"", b"\x01\x05\x00\x03", b"\x07\xf1")]
    # Name, target, room steps, then units.
    gconv_in = SAMPLE[:-8] + HEX + units(0x3C79)
    out["fuzz_gconv"] = [bytes([name, target, len(steps)]) + steps + body
                         for name in (0, 1, 2, 3, 4, 5, 6, 7, 0x18) for target in range(5)
                         for steps, body in ((b"\x01\x07\x00", gconv_in),
                                             (b"\xf2", gconv_in + b"\x41\x00"))]
    return out


def main():
    for target, items in seeds().items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for i, data in enumerate(items):
            with open(os.path.join(d, f"seed-{i:03d}"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
