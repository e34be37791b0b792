#!/usr/bin/env python3
"""Turns the CSV written by bench_convert into a PNG chart: characters per second of each
method, by corpus, at the largest buffer size in the CSV (or --bytes N).

Usage: plot.py CSV PNG [--bytes N]   (needs matplotlib: Debian's python3-matplotlib)
"""
import argparse
import csv
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ORDER = ["module", "memcpy", "bswap", "glibc-CP932", "glibc-SHIFT_JIS", "icu-windows-31j"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("csv")
    ap.add_argument("png")
    ap.add_argument("--bytes", type=int)
    a = ap.parse_args()
    rows = list(csv.DictReader(open(a.csv)))
    size = a.bytes or max(int(r["bytes"]) for r in rows)
    rates = defaultdict(dict)
    for r in rows:
        if int(r["bytes"]) == size:
            rates[r["corpus"]][r["method"]] = float(r["chars_per_second"]) / 1e6
    corpora = [c for c in ["ascii", "prose", "kanji", "kana", "vendor", "pure-ascii",
                           "pure-kana", "prose+illegal", "prose+restore"] if c in rates]
    methods = [m for m in ORDER if any(m in rates[c] for c in corpora)]
    width = 0.8 / len(methods)
    fig, ax = plt.subplots(figsize=(12, 5))
    for i, m in enumerate(methods):
        xs = [j + i * width for j in range(len(corpora))]
        ys = [rates[c].get(m, 0) for c in corpora]
        ax.bar(xs, ys, width, label=m)
    ax.set_xticks([j + 0.4 - width / 2 for j in range(len(corpora))])
    ax.set_xticklabels(corpora, rotation=20)
    ax.set_ylabel("million characters per second")
    ax.set_title(f"PCK to UTF-32BE, {size // 1024} KiB of wide input per call (median of 5)")
    ax.legend(fontsize=8)
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(a.png, dpi=100)


if __name__ == "__main__":
    main()
