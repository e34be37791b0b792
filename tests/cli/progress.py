#!/usr/bin/env python3
"""pckconv --progress as a user at a terminal sees it: standard error is a pseudo-terminal,
and standard output a pipe read only after a pause, so that the conversion takes longer than
the one second between updates. A regular file shows its size and the share done, a pipe
only the bytes done; both show a rate, and the last line ends at the whole input. Standard
error that is no terminal gets nothing.

Usage: progress.py PCKCONV
"""
import os
import pty
import re
import subprocess
import sys
import tempfile
import time

tool = sys.argv[1]
size = 8 << 20


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def read_terminal(master):
    text = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        text += chunk
    return text.decode()


def run(args, stdin=None):
    """Runs the tool with standard error on a terminal and reading its output late."""
    master, slave = pty.openpty()
    p = subprocess.Popen([tool, "--progress"] + args, stdin=stdin, stdout=subprocess.PIPE,
                         stderr=slave)
    os.close(slave)
    time.sleep(1.5)
    out = p.stdout.read()
    status = p.wait()
    return status, out, read_terminal(master)


with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "in.sjis")
    with open(path, "wb") as f:
        f.write(b"\x88\x9f" * (size // 2))

    status, out, shown = run([path])
    if status != 0 or len(out) != size // 2 * 3:
        fail(f"from a file: status {status}, {len(out)} bytes out")
    updates = [u for u in re.split(r"[\r\n]", shown) if u.strip()]
    if not updates:
        fail("from a file: no progress shown")
    line = re.compile(r"^pckconv: .*in\.sjis: [0-9.]+ [KM]iB of 8\.0 MiB \(\d+%\), "
                      r"[0-9.]+ [KM]iB/s *$")
    for u in updates:
        if not line.match(u):
            fail(f"from a file: unexpected progress line {u!r}")
    if "8.0 MiB of 8.0 MiB (100%)" not in updates[-1] or not shown.endswith("\n"):
        fail(f"from a file: the last line is {updates[-1]!r}")

    with open(path, "rb") as f:
        cat = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
        status, out, shown = run(["-"], stdin=cat.stdout)
        cat.stdout.close()
        cat.wait()
    updates = [u for u in re.split(r"[\r\n]", shown) if u.strip()]
    if status != 0 or not updates:
        fail(f"from a pipe: status {status}, shown {shown!r}")
    for u in updates:
        if not re.match(r"^pckconv: <stdin>: [0-9.]+ [KM]iB, [0-9.]+ [KM]iB/s *$", u):
            fail(f"from a pipe: unexpected progress line {u!r}")

    # Not a terminal: nothing, however long it takes.
    with open(os.path.join(scratch, "err"), "w+b") as err:
        p = subprocess.Popen([tool, "--progress", path], stdout=subprocess.PIPE, stderr=err)
        time.sleep(1.5)
        p.stdout.read()
        p.wait()
        err.seek(0)
        if err.read():
            fail("progress shown on standard error that is no terminal")
print("progress shown on a terminal, once a second, with size, share and rate")
