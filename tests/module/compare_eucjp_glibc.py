#!/usr/bin/env python3
"""Compares the EUC wide-character converter with glibc's EUC-JP, as a user would.

  compare_eucjp_glibc.py codes MODULE.so
      every code of the four code sets, each on its own, through the module and through
      `iconv -f EUC-JP -t UTF-32BE`; prints each code where the two differ, grouped.
  compare_eucjp_glibc.py file MODULE.so FILE
      a whole EUC-JP file (edict, say), framed into wide characters the way the EUC locale
      holds them, through the module, against `iconv -f EUC-JP -t UTF-32BE` on the bytes;
      prints the codes at which the two differ, with their counts.
"""
import collections
import ctypes
import subprocess
import sys


def module(path):
    lib = ctypes.CDLL(path)
    f = lib._icv_iconvstr
    f.restype = ctypes.c_size_t
    f.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p,
                  ctypes.POINTER(ctypes.c_size_t), ctypes.c_int]

    def convert(data):
        out = ctypes.create_string_buffer(len(data) + 64)
        inlen, outlen = ctypes.c_size_t(len(data)), ctypes.c_size_t(len(data) + 64)
        f(data, ctypes.byref(inlen), out, ctypes.byref(outlen), 0x0001 | 0x0002)
        return out.raw[:len(data) + 64 - outlen.value]
    return convert


libc = ctypes.CDLL(None)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t)]
glibc_cd = libc.iconv_open(b"UTF-32BE", b"EUC-JP")


def glibc(data):
    """glibc's EUC-JP -> UTF-32BE of one character's bytes, or None when it refuses them."""
    libc.iconv(glibc_cd, None, None, None, None)
    inbuf = ctypes.c_char_p(data)
    inleft = ctypes.c_size_t(len(data))
    out = ctypes.create_string_buffer(16)
    outp = ctypes.cast(out, ctypes.c_char_p)
    outleft = ctypes.c_size_t(16)
    r = libc.iconv(glibc_cd, ctypes.byref(inbuf), ctypes.byref(inleft), ctypes.byref(outp),
                   ctypes.byref(outleft))
    if r == ctypes.c_size_t(-1).value or inleft.value != 0 or outleft.value != 12:
        return None
    return int.from_bytes(out.raw[:4], "big")


def frame(data):
    """EUC-JP bytes -> (wide units, the bytes of each)."""
    units, spans, i, n = [], [], 0, len(data)
    while i < n:
        b = data[i]
        if b == 0x8E and i + 1 < n:
            units.append(0x10000000 | data[i + 1] & 0x7F)
            k = 2
        elif b == 0x8F and i + 2 < n:
            units.append(0x20000000 | (data[i + 1] & 0x7F) << 7 | data[i + 2] & 0x7F)
            k = 3
        elif 0xA1 <= b <= 0xFE and i + 1 < n:
            units.append(0x30000000 | (b & 0x7F) << 7 | data[i + 1] & 0x7F)
            k = 2
        else:
            units.append(b)
            k = 1
        spans.append(data[i:i + k])
        i += k
    return units, spans


def codes(convert):
    groups = collections.defaultdict(list)
    all_bytes = [bytes([b]) for b in range(0x100) if b not in (0x8E, 0x8F)]
    all_bytes += [bytes([0x8E, b]) for b in range(0xA1, 0xFF)]
    all_bytes += [bytes([a, b]) for a in range(0xA1, 0xFF) for b in range(0xA1, 0xFF)]
    all_bytes += [bytes([0x8F, a, b]) for a in range(0xA1, 0xFF) for b in range(0xA1, 0xFF)]
    units = [frame(code)[0][0] for code in all_bytes]
    ours = convert(b"".join(u.to_bytes(4, "little") for u in units))
    ours = [int.from_bytes(ours[4 * i:4 * i + 4], "big") for i in range(len(units))]
    for code, mine in zip(all_bytes, ours):
        theirs = glibc(code) if code[0] >= 0x80 else code[0]
        if theirs != (None if mine == 0xFFFD else mine):
            what = ("only here" if theirs is None else
                    "only glibc" if mine == 0xFFFD else "both, other value")
            groups[what].append((code.hex().upper(), mine, theirs))
    for what, items in groups.items():
        print(f"{what}: {len(items)} codes")
        for code, mine, theirs in items[:400]:
            t = "refused" if theirs is None else f"U+{theirs:04X}"
            print(f"  {code}: here U+{mine:04X}, glibc {t}")


def whole_file(convert, name):
    with open(name, "rb") as f:
        data = f.read()
    units, spans = frame(data)
    ours = convert(b"".join(u.to_bytes(4, "little") for u in units))
    r = subprocess.run(["iconv", "-c", "-f", "EUC-JP", "-t", "UTF-32BE"], input=data,
                       capture_output=True)
    theirs = r.stdout
    same = ours == theirs
    print(f"{name}: {len(data)} bytes, {len(units)} characters; "
          f"{'identical' if same else 'different'} UTF-32BE")
    if not same:
        diff = collections.Counter()
        values = [int.from_bytes(ours[4 * i:4 * i + 4], "big") for i in range(len(units))]
        for span, v in zip(spans, values):
            g = glibc(span) if span[0] >= 0x80 and v != span[0] else None
            if span[0] >= 0x80 and (g is None or g != v):
                diff[span.hex().upper(), v, g] += 1
        for (code, v, g), n in diff.most_common(50):
            print(f"  {code} x{n}: here U+{v:04X}, glibc {'refused' if g is None else f'U+{g:04X}'}")


if __name__ == "__main__":
    conv = module(sys.argv[2])
    if sys.argv[1] == "codes":
        codes(conv)
    else:
        whole_file(conv, sys.argv[3])
