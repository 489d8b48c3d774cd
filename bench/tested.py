#!/usr/bin/env python3
"""The timed rounds of bench/tested.sh: kiv with and without /t, the decoding floor with all
cores and with one thread, and `unzip -tq` of the output, interleaved, the order rotated each
round, outputs removed and synced outside the timing; prints the medians as a Markdown table.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def timed(command, cwd):
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s: exit %d\n%s" % (" ".join(command), done.returncode, done.stderr.decode()))
    return seconds, done.stdout.decode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", required=True)
    p.add_argument("--set", required=True)
    p.add_argument("--kiv", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--rounds", type=int, default=11)
    args = p.parse_args()
    work = os.path.join(args.data, args.set)
    a, b = os.path.join(work, "A.zip"), os.path.join(work, "B.zip")
    plain_out, tested_out = os.path.join(work, "plain.zip"), os.path.join(work, "tested.zip")

    def clean():
        for path in (plain_out, tested_out):
            if os.path.exists(path):
                os.remove(path)
        os.sync()

    # One untimed run of each kiv: the outputs must be the same archive.
    clean()
    timed([args.kiv, "/q", "/y", a, b, plain_out], work)
    timed([args.kiv, "/q", "/y", "/t", a, b, tested_out], work)
    with open(plain_out, "rb") as x, open(tested_out, "rb") as y:
        if x.read() != y.read():
            sys.exit("kiv /t wrote another output than kiv")
    os.remove(tested_out)

    cores = len(os.sched_getaffinity(0))
    runs = {
        "kiv /t A B out": lambda: timed([args.kiv, "/q", "/y", "/t", a, b, tested_out], work),
        "kiv A B out": lambda: timed([args.kiv, "/q", "/y", a, b, tested_out], work),
        "decode floor, %d threads" % cores:
            lambda: timed([args.floor, "--threads", str(cores), plain_out], work),
        "decode floor, 1 thread": lambda: timed([args.floor, "--threads", "1", plain_out], work),
        "unzip -tq out": lambda: timed(["unzip", "-tq", plain_out], work),
    }
    names = list(runs)
    times = {n: [] for n in names}
    for r in range(args.rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if os.path.exists(tested_out):
                os.remove(tested_out)
            os.sync()
            seconds, _ = runs[name]()
            times[name].append(seconds)
    if os.path.exists(tested_out):
        os.remove(tested_out)
    median = {n: statistics.median(times[n]) for n in names}
    floor_all = median[names[2]]
    floor_one = median[names[3]]
    print("Set %s, %d rounds, median wall seconds (warm page cache):\n" % (args.set, args.rounds))
    print("| run | s | × floor (%d threads) | × floor (1 thread) |" % cores)
    print("|---|---:|---:|---:|")
    for n in names:
        print("| %s | %.3f | %.2f× | %.2f× |" % (n, median[n], median[n] / floor_all,
                                               median[n] / floor_one))
    tested = median[names[0]]
    print("\nkiv /t ≤ 1.5× the decoding floor: %.2f× with all cores (%s), %.2f× single-threaded"
          " (%s)" % (tested / floor_all, "holds" if tested <= 1.5 * floor_all else "does not hold",
                     tested / floor_one, "holds" if tested <= 1.5 * floor_one else "does not hold"))


if __name__ == "__main__":
    main()
