#!/usr/bin/env python3
"""Whole-process timing in alternated rounds, for a shared machine.

Each round runs every command once, in order on even rounds and in reverse order on odd ones,
output to /dev/null; after one untimed round, ROUNDS are timed. For each command it prints the
median time and the median, over the rounds, of its time divided by the first command's time
in the same round. A disturbance that lasts seconds (another tenant, the page cache, the
processor's speed) falls on every command of a round alike, where a hyperfine run, which
times each command's runs one after the other, gives it to whichever command ran then.

Usage: bench/alternate_rounds.py ROUNDS 'COMMAND' 'COMMAND' [...]
Pin it to one core with taskset to pin the commands too.
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def main() -> int:
    if len(sys.argv) < 4 or not sys.argv[1].isdigit() or int(sys.argv[1]) < 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    rounds = int(sys.argv[1])
    commands = [shlex.split(c) for c in sys.argv[2:]]
    times = [[] for _ in commands]
    with open(os.devnull, "wb") as null:
        def run(k: int) -> float:
            start = time.perf_counter()
            done = subprocess.run(commands[k], stdout=null, stderr=null)
            took = time.perf_counter() - start
            if done.returncode not in (0, 1):
                sys.exit(f"alternate_rounds: {sys.argv[2 + k]} ended with {done.returncode}")
            return took

        for k in range(len(commands)):
            run(k)
        for r in range(rounds):
            order = range(len(commands)) if r % 2 == 0 else reversed(range(len(commands)))
            for k in order:
                times[k].append(run(k))
    for k, command in enumerate(sys.argv[2:]):
        ratios = [t / first for t, first in zip(times[k], times[0])]
        q = statistics.quantiles(ratios, n=4)
        print(f"{statistics.median(times[k]) * 1e3:9.2f} ms  x{statistics.median(ratios):.3f}"
              f" of the first (quartiles {q[0]:.3f}-{q[2]:.3f})  {command}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
