#!/usr/bin/env python3
"""Writes the benchmark corpora as Shift_JIS (PCK) text into a directory, deterministically:
the same seed text and the same seed give the same bytes.

Corpora, each about SIZE characters:
  ascii    English-like ASCII with a few Japanese words
  prose    mixed Japanese prose (the seed text, sentences drawn at random)
  kanji    kanji-dense text: the seed's kanji, with JIS level-1 kanji mixed in
  kana     half-width katakana words
  vendor   prose with NEC special characters, NEC-selected and IBM extension kanji and
           user-defined characters every few characters

Usage: make_corpus.py OUTDIR [--chars N] [--seed-text FILE] [--seed S]
"""
import argparse
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))

ENGLISH = ("the converter reads each unit checks it and writes one code unit of output "
           "while counting what it could not map exactly into the target form").split()
KANA = [chr(c) for c in range(0xFF66, 0xFF9E)]
NEC = "①②③④⑤⑥⑦⑧⑨⑩ⅠⅡⅢⅣⅤ㍉㌔㌢㍍㌘㌧㌃㌶㍑㍗㌍㌦㌣㌫㍊㌻㎜㎝㎞㎎㎏㏄㎡㍻〝〟№㏍℡㊤㊥㊦㊧㊨㈱㈲㈹㍾㍽㍼∮∑∟⊿"
VENDOR_BYTES = [bytes.fromhex(h) for h in
                ("ed40 ed41 ed62 ed80 edfc ee40 eeec eeef eef9 fa40 fa5c fa55 fab1 fb9f "
                 "fc4b f040 f09f f4fc f540 f9fc").split()]


def sentences(text):
    out = []
    for line in text.splitlines():
        for part in line.split("。"):
            if part.strip():
                out.append(part.strip() + "。")
    return out


def build(kind, chars, seed_text, rng):
    sents = sentences(seed_text)
    pieces, count = [], 0
    kanji = [c for c in seed_text if 0x4E00 <= ord(c) <= 0x9FFF]
    level1 = [bytes([lead, trail]) for lead in range(0x88, 0x98) for trail in range(0x40, 0xFD)
              if trail != 0x7F and not (lead == 0x88 and trail < 0x9F)]
    while count < chars:
        if kind == "ascii":
            if rng.random() < 0.05:
                s = rng.choice(sents)[:6].encode("cp932")
                n = 6
            else:
                w = rng.choice(ENGLISH) + " "
                s, n = w.encode("ascii"), len(w)
        elif kind == "prose":
            t = rng.choice(sents)
            s, n = t.encode("cp932"), len(t)
        elif kind == "kanji":
            if rng.random() < 0.5:
                s = rng.choice(kanji).encode("cp932")
            else:
                s = rng.choice(level1)
            n = 1
        elif kind == "kana":
            w = "".join(rng.choice(KANA) for _ in range(rng.randint(2, 8))) + " "
            s, n = w.encode("cp932"), len(w)
        else:
            t = rng.choice(sents)
            parts = []
            for ch in t:
                parts.append(ch.encode("cp932"))
                if rng.random() < 0.2:
                    parts.append(rng.choice(NEC).encode("cp932") if rng.random() < 0.5
                                 else rng.choice(VENDOR_BYTES))
            s, n = b"".join(parts), len(parts)
        pieces.append(s)
        count += n
    return b"".join(pieces)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--chars", type=int, default=8 << 20)
    ap.add_argument("--seed-text", default=os.path.join(HERE, "seed_ja.txt"))
    ap.add_argument("--seed", type=int, default=20261220)
    a = ap.parse_args()
    with open(a.seed_text, encoding="utf-8") as f:
        seed_text = f.read()
    os.makedirs(a.outdir, exist_ok=True)
    for kind in ("ascii", "prose", "kanji", "kana", "vendor"):
        rng = random.Random(f"{a.seed}-{kind}")
        data = build(kind, a.chars, seed_text, rng)
        with open(os.path.join(a.outdir, kind + ".sjis"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
