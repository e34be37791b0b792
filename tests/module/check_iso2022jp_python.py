#!/usr/bin/env python3
"""Checks the ISO-2022-JP converters against Python's iso2022_jp codec on real text: what the
converters write, Python reads back to the same text, and what Python writes, the converters
read back to the same text. The converters are called through _icv_iconvstr with ctypes.

Usage: check_iso2022jp_python.py ENCODER.so DECODER.so TEXT-FILE...
Each file is UTF-8; characters ISO-2022-JP has not (half-width katakana, the vendor and
user-defined characters) are left out first. Exit status 1 on a difference.
"""
import ctypes
import shutil
import subprocess
import sys


def converter(path):
    lib = ctypes.CDLL(path)
    f = lib._icv_iconvstr
    f.restype = ctypes.c_size_t
    f.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p,
                  ctypes.POINTER(ctypes.c_size_t), ctypes.c_int]

    def convert(data):
        room = len(data) * 4 + 64
        out = ctypes.create_string_buffer(room)
        inlen = ctypes.c_size_t(len(data))
        outlen = ctypes.c_size_t(room)
        ICV_IGNORE_NULL = 0x0001
        r = f(data, ctypes.byref(inlen), out, ctypes.byref(outlen), ICV_IGNORE_NULL)
        if r == ctypes.c_size_t(-1).value or inlen.value != 0:
            raise ValueError(f"{path}: conversion failed, {inlen.value} bytes left")
        return out.raw[:room - outlen.value]
    return convert


def writable(text):
    """The characters of the text that ISO-2022-JP holds, by Python's own encoder."""
    kept = []
    for ch in text:
        try:
            ch.encode("iso2022_jp")
        except UnicodeEncodeError:
            continue
        if ch != "\x1b":
            kept.append(ch)
    return "".join(kept)


def main():
    encode = converter(sys.argv[1])
    decode = converter(sys.argv[2])
    failures = 0
    for name in sys.argv[3:]:
        with open(name, encoding="utf-8", errors="ignore") as f:
            text = writable(f.read())
        ours = encode(text.encode("utf-32-be"))
        if ours.decode("iso2022_jp") != text:
            print(f"{name}: Python reads our ISO-2022-JP otherwise")
            failures += 1
        theirs = text.encode("iso2022_jp")
        if decode(theirs).decode("utf-32-be") != text:
            print(f"{name}: we read Python's ISO-2022-JP otherwise")
            failures += 1
        same = "the same bytes as Python" if ours == theirs else "other bytes than Python"
        if shutil.which("iconv"):
            # glibc's iconv(1) as a third party: it reads ours, and we read what it writes.
            r = subprocess.run(["iconv", "-f", "ISO-2022-JP", "-t", "UTF-8"], input=ours,
                               capture_output=True)
            g = subprocess.run(["iconv", "-f", "UTF-8", "-t", "ISO-2022-JP"],
                               input=text.encode("utf-8"), capture_output=True)
            if r.returncode != 0 or r.stdout.decode("utf-8") != text:
                print(f"{name}: glibc reads our ISO-2022-JP otherwise")
                failures += 1
            if g.returncode != 0 or decode(g.stdout).decode("utf-32-be") != text:
                print(f"{name}: we read glibc's ISO-2022-JP otherwise")
                failures += 1
            same += ", " + ("the same bytes as glibc" if g.stdout == ours else
                            "other bytes than glibc")
        print(f"{name}: {len(text)} characters, both ways the same text ({same})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
