#!/usr/bin/env python3
"""Times kiv on names built to collide under a simple case fold, beside ordinary names.

    python3 bench/collisions.py [--rounds N] [--data DIR] KIV [KIV ...]

Two pairs of 100,000 entries each, with B's entries in a seeded random order against A's, so
that every entry of A is looked up in B's index:

- collide: twenty-byte names of the bytes 0x40 and 0x60 ('@' and '`'), all different under
  kiv's match rule, which folds ASCII letters only, but alike once bit 0x20 is set in every
  byte, as a case fold that merges more than letters does;
- ordinary: twenty-byte names of directories and numbered files.

A stores each file, B deflates it, so every copy comes from B. Each binary given is timed on
both pairs (median wall time of the rounds, output to a file, /q /y), and the table goes to
standard output and to DIR/collisions.md. The archives are made once, in DIR (default
$KIV_BENCH_DATA/collisions, or ${TMPDIR:-/tmp}/kiv-benchdata/collisions), and reused.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time
import zipfile

ENTRIES = 100_000
DATE = (2024, 5, 17, 12, 30, 0)
CONTENT = b"the same small file, stored in A and deflated in B " * 2


def collide_names():
    # Twenty bits of each number, as 0x40 for 0 and 0x60 for 1; the numbers are spread over
    # the 2**20 possible names so that no two repeat.
    names = []
    for i in range(ENTRIES):
        value = i * 10
        names.append(bytes(0x60 if value >> bit & 1 else 0x40 for bit in range(20)).decode())
    return names


def ordinary_names():
    return [f"d{i % 1000:03d}/file{i:07d}.txt" for i in range(ENTRIES)]


def write_archive(path, names, method):
    with zipfile.ZipFile(path + ".part", "w") as archive:
        for name in names:
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = method
            archive.writestr(info, CONTENT)
    os.replace(path + ".part", path)


def make_pair(data, label, names):
    directory = os.path.join(data, label)
    os.makedirs(directory, exist_ok=True)
    a = os.path.join(directory, "a.zip")
    b = os.path.join(directory, "b.zip")
    if not os.path.exists(a):
        write_archive(a, names, zipfile.ZIP_STORED)
    if not os.path.exists(b):
        shuffled = list(names)
        random.Random(label).shuffle(shuffled)
        write_archive(b, shuffled, zipfile.ZIP_DEFLATED)
    return a, b


def time_run(kiv, a, b, out, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        done = subprocess.run([kiv, "/q", "/y", a, b, out], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            sys.exit(f"{kiv} failed on {a}: {done.stderr.decode(errors='replace')}")
    return statistics.median(times)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kiv", nargs="+", help="kiv binaries to time")
    parser.add_argument("--rounds", type=int, default=5)
    data = os.environ.get("KIV_BENCH_DATA") or os.path.join(
        os.environ.get("TMPDIR") or "/tmp", "kiv-benchdata")
    default_data = os.path.join(data, "collisions")
    parser.add_argument("--data", default=default_data)
    args = parser.parse_args(argv)
    pairs = {"collide": make_pair(args.data, "collide", collide_names()),
             "ordinary": make_pair(args.data, "ordinary", ordinary_names())}
    out = os.path.join(args.data, "out.zip")
    lines = ["| kiv | ordinary, s | collide, s | collide / ordinary |", "|---|---:|---:|---:|"]
    for kiv in args.kiv:
        ordinary = time_run(kiv, *pairs["ordinary"], out, args.rounds)
        # A binary whose index falls into the collisions takes minutes a round: once is plenty.
        first = time_run(kiv, *pairs["collide"], out, 1)
        collide = first if first > 10 * ordinary + 1 else time_run(kiv, *pairs["collide"], out,
                                                                   args.rounds)
        lines.append(f"| {kiv} | {ordinary:.3f} | {collide:.3f} | {collide / ordinary:.2f} |")
        print(lines[-1], flush=True)
    os.remove(out)
    table = "\n".join(lines) + "\n"
    with open(os.path.join(args.data, "collisions.md"), "w") as f:
        f.write(f"{ENTRIES:,} entries a pair, median of {args.rounds} rounds\n\n" + table)
    print(table, end="")


if __name__ == "__main__":
    main(sys.argv[1:])
