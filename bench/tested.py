#!/usr/bin/env python3
"""The timed rounds of bench/tested.sh, and its memory runs.

Timing sets (corpus sets of the data directory, read only, and large50, made here): kiv with
and without /t, the decoding floor (kiv's decoders with all cores and with one thread, and
one core on the largest entry with libdeflate, zlib and ISA-L) and, on mid, `unzip -tq` of the
output, interleaved, the order rotated each round, outputs removed and synced outside the
timing; prints the medians as Markdown tables, with the targets: /t at most 1.3 times the
plain run on tiny100k and mid, and on sets of large entries (big, large50) at most the larger
of that and one core's time to decode the largest entry.

Memory sets (made here): 30 LZMA entries whose dictionaries are 190 MiB (lzma30) and 30
Zstandard entries with windows of 2^27 bytes (zstd30), each tested by `kiv /t` on all cores,
on one (`taskset -c 0`) and under a 1 GiB address-space limit (`prlimit --as=1073741824`):
the verdicts must be the same, with none untested; prints wall time and peak resident memory.
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402  (the corpus's content generator, for large50)

MIB = 1 << 20
FIXED_TIME, FIXED_DATE = 0x6000, 0x5A21  # MS-DOS 12:00:00, 2025-01-01


def timed(command, cwd):
    """Runs `command` in `cwd`; returns its wall seconds and standard output."""
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s: exit %d\n%s" % (" ".join(command), done.returncode, done.stderr.decode()))
    return seconds, done.stdout.decode()


def timed_rss(command, cwd):
    """timed, and the peak resident set of the command in bytes, as GNU time reports it: the
    largest of the process and what it executes (prlimit and taskset execute kiv). Taken from a
    process of GNU time's own, since a child's peak counts that of the process it was forked
    from, the benchmark's Python here."""
    with tempfile.NamedTemporaryFile("r", suffix=".rss") as report:
        seconds, out = timed(["/usr/bin/time", "-f", "%M", "-o", report.name] + command, cwd)
        return seconds, out, int(report.read().split()[-1]) * 1024


# ZIP writing for the sets made here: entries whose compressed bytes are given, sizes below
# 4 GiB, no data descriptors.
def local_header(name, method, flags, crc, csize, usize):
    nb = name.encode()
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 63 if method in (93, 95) else 20, flags,
                       method, FIXED_TIME, FIXED_DATE, crc, csize, usize, len(nb), 0) + nb


def central_header(name, method, flags, crc, csize, usize, offset):
    nb = name.encode()
    version = 63 if method in (93, 95) else 20
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, flags, method,
                       FIXED_TIME, FIXED_DATE, crc, csize, usize, len(nb), 0, 0, 0, 0, 0x20,
                       offset) + nb


def write_zip(path, entries):
    """entries: (name, method, flags, crc, uncompressed size, compressed bytes)."""
    central = []
    with open(path + ".part", "wb") as f:
        offset = 0
        for name, method, flags, crc, usize, data in entries:
            header = local_header(name, method, flags, crc, len(data), usize)
            f.write(header)
            f.write(data)
            central.append(central_header(name, method, flags, crc, len(data), usize, offset))
            offset += len(header) + len(data)
        directory = b"".join(central)
        f.write(directory)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries),
                            len(directory), offset, 0))
    os.replace(path + ".part", path)


def repeated_content(size, seed):
    """Pieces of `size` bytes in all: one 512 KiB block of text, over and over, so that the
    decoders run fast and write through their whole dictionary or window."""
    gen = corpus.Generator(seed)
    block = gen.text(512 * 1024)
    whole, rest = divmod(size, len(block))
    for _ in range(whole):
        yield block
    if rest:
        yield block[:rest]


def make_lzma30(set_dir, count):
    """count LZMA entries of 191 MiB, each declaring a 190 MiB dictionary (encoded with 1 MiB:
    a decoder allocates what the properties declare, up to the data's size)."""
    import lzma
    size, dictionary = 191 * MIB, 190 * MIB
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": MIB, "preset": 0}]
    compressor = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=filters)
    parts, crc = [], 0
    for piece in repeated_content(size, 71):
        crc = zlib.crc32(piece, crc)
        parts.append(compressor.compress(piece))
    parts.append(compressor.flush())
    properties = lzma._encode_filter_properties(filters[0])  # lc/lp/pb byte, dictionary
    header = bytes([9, 20, 5, 0]) + properties[:1] + struct.pack("<I", dictionary)
    data = header + b"".join(parts)
    # Python's raw LZMA1 stream ends with an end marker, which flag bit 1 announces.
    write_zip(os.path.join(set_dir, "A.zip"),
              [("e%02d.bin" % i, 14, 2, crc, size, data) for i in range(count)])


def make_zstd30(set_dir, count):
    """count Zstandard entries of 136 MiB, each one frame with a window of 2^27 bytes."""
    size = 136 * MIB
    proc = subprocess.Popen(["zstd", "-q", "-1", "--zstd=wlog=27", "-c"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    out = []
    reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
    reader.start()
    crc = 0
    for piece in repeated_content(size, 72):
        crc = zlib.crc32(piece, crc)
        proc.stdin.write(piece)
    proc.stdin.close()
    reader.join()
    if proc.wait() != 0:
        sys.exit("zstd failed")
    write_zip(os.path.join(set_dir, "A.zip"),
              [("e%02d.bin" % i, 93, 0, crc, size, out[0]) for i in range(count)])


def make_large(set_dir, count, size):
    """count files of `size` bytes of mixed, mostly compressible content, A by Info-ZIP zip -9,
    B by 7-Zip at -mx=5, as the corpus makes its pairs."""
    files = os.path.join(set_dir, "files")
    os.makedirs(files, exist_ok=True)
    gen = corpus.Generator(73)
    names = []
    for i in range(count):
        name = "large%02d.dat" % i
        with open(os.path.join(files, name), "wb") as f:
            left = size
            while left > 0:
                piece = min(left, 4 * MIB)
                f.write(gen.mixed(piece, random_share=0.1))
                left -= piece
        os.utime(os.path.join(files, name), (corpus.FIXED_MTIME, corpus.FIXED_MTIME))
        names.append(name)
    env = dict(os.environ, TZ="UTC")
    subprocess.run(["zip", "-q", "-X", "-D", "-9", "../A.zip"] + names, cwd=files, env=env,
                   check=True)
    subprocess.run(["7z", "a", "-tzip", "-mx=5", "-mtc=off", "-bd", "../B.zip"] + names,
                   cwd=files, env=env, check=True, stdout=subprocess.DEVNULL)
    for name in names:
        os.remove(os.path.join(files, name))
    os.rmdir(files)


GENERATED = {
    # name: (maker, arguments, what it is)
    "large50": (make_large, (50, 10 * MIB), "50 files of 10 MiB"),
    "q_large5": (make_large, (5, 10 * MIB), "5 files of 10 MiB"),
    "lzma30": (make_lzma30, (30,), "30 LZMA entries of 191 MiB, 190 MiB dictionaries"),
    "q_lzma8": (make_lzma30, (8,), "8 LZMA entries of 191 MiB, 190 MiB dictionaries"),
    "zstd30": (make_zstd30, (30,), "30 Zstandard entries of 136 MiB, 2^27-byte windows"),
    "q_zstd8": (make_zstd30, (8,), "8 Zstandard entries of 136 MiB, 2^27-byte windows"),
}
LARGE_ENTRY_SETS = ("big", "q_big", "large50", "q_large5")


def set_paths(name, data, scratch):
    """A, B and the directory outputs go to. Generated sets live in the scratch directory; a
    memory set's B is an empty archive, so that every entry is A's only copy."""
    if name in GENERATED:
        set_dir = os.path.join(scratch, name)
        stamp = os.path.join(set_dir, "made")
        maker, arguments, what = GENERATED[name]
        if not os.path.exists(stamp):
            print("making %s: %s" % (name, what), flush=True)
            os.makedirs(set_dir, exist_ok=True)
            maker(set_dir, *arguments)
            open(stamp, "w").write(what + "\n")
        b = os.path.join(set_dir, "B.zip")
        if not os.path.exists(b):
            write_zip(b, [])
        return os.path.join(set_dir, "A.zip"), b, set_dir
    set_dir = os.path.join(data, name)
    out_dir = os.path.join(scratch, name)
    os.makedirs(out_dir, exist_ok=True)
    return os.path.join(set_dir, "A.zip"), os.path.join(set_dir, "B.zip"), out_dir


def time_set(name, args):
    a, b, out_dir = set_paths(name, args.data, args.scratch)
    plain_out, tested_out = os.path.join(out_dir, "plain.zip"), os.path.join(out_dir, "tested.zip")

    def clean():
        for path in (plain_out, tested_out):
            if os.path.exists(path):
                os.remove(path)
        os.sync()

    # One untimed run of each kiv: the outputs must be the same archive.
    clean()
    _, _, plain_rss = timed_rss([args.kiv, "/q", "/y", a, b, plain_out], out_dir)
    _, _, tested_rss = timed_rss([args.kiv, "/q", "/y", "/t", a, b, tested_out], out_dir)
    with open(plain_out, "rb") as x, open(tested_out, "rb") as y:
        while True:
            p, q = x.read(1 << 24), y.read(1 << 24)
            if p != q:
                sys.exit("kiv /t wrote another output than kiv on %s" % name)
            if not p:
                break
    os.remove(tested_out)

    cores = len(os.sched_getaffinity(0))
    floor = [args.floor]
    runs = {
        "kiv /t A B out": lambda: timed([args.kiv, "/q", "/y", "/t", a, b, tested_out], out_dir),
        "kiv A B out": lambda: timed([args.kiv, "/q", "/y", a, b, tested_out], out_dir),
        "decode floor, kiv's decoders, %d threads" % cores:
            lambda: timed(floor + ["--threads", str(cores), plain_out], out_dir),
        "decode floor, kiv's decoders, 1 thread":
            lambda: timed(floor + ["--threads", "1", plain_out], out_dir),
    }
    decoders = ["libdeflate", "zlib"] + (["isal"] if args.isal else [])
    for decoder in decoders:
        runs["largest entry, 1 core, %s" % decoder] = (
            lambda d=decoder: timed(floor + ["--largest", "--decoder", d, plain_out], out_dir))
    if name in ("mid", "q_mid"):
        runs["unzip -tq out"] = lambda: timed(["unzip", "-tq", plain_out], out_dir)
    names = list(runs)
    times = {n: [] for n in names}
    for r in range(args.rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            if os.path.exists(tested_out):
                os.remove(tested_out)
            os.sync()
            seconds, _ = runs[n]()
            times[n].append(seconds)
    clean()
    median = {n: statistics.median(times[n]) for n in names}
    tested, plain = median[names[0]], median[names[1]]
    print("\n### %s: %d rounds, median wall seconds (warm page cache)\n" % (name, args.rounds))
    print("| run | s | × kiv A B out |")
    print("|---|---:|---:|")
    for n in names:
        print("| %s | %.3f | %.2f× |" % (n, median[n], median[n] / plain))
    print("\nPeak resident memory: kiv /t %.1f MiB, kiv %.1f MiB." % (tested_rss / MIB,
                                                                      plain_rss / MIB))
    largest = min(median["largest entry, 1 core, %s" % d] for d in decoders)
    if name in LARGE_ENTRY_SETS:
        bound = max(1.3 * plain, largest)
        what = ("kiv /t ≤ max(1.3 × plain %.3f s, one core on the largest entry %.3f s) = %.3f s"
                % (plain, largest, bound))
    else:
        bound = 1.3 * plain
        what = "kiv /t ≤ 1.3 × plain = %.3f s" % bound
    print("\nTarget %s: %.3f s (%.2f× plain), %s" % (
        what, tested, tested / plain, "holds" if tested <= bound else "does not hold"))
    return tested <= bound


def memory_set(name, args):
    a, b, out_dir = set_paths(name, args.data, args.scratch)
    out = os.path.join(out_dir, "out.zip")
    kiv = [args.kiv, "/y", "/t", a, b, out]
    ways = [("all %d cores" % len(os.sched_getaffinity(0)), kiv),
            ("taskset -c 0", ["taskset", "-c", "0"] + kiv),
            ("prlimit --as=1073741824", ["prlimit", "--as=1073741824"] + kiv)]
    rows = []
    for label, command in ways:
        results = []
        for _ in range(args.memory_rounds):
            if os.path.exists(out):
                os.remove(out)
            os.sync()
            results.append(timed_rss(command, out_dir))
        summary = [line for line in results[0][1].splitlines()
                   if line.startswith(("Damaged", "Untested"))]
        if any(r[1] != results[0][1] for r in results):
            summary.append("(another table in another round)")
        rows.append((label, statistics.median(r[0] for r in results),
                     max(r[2] for r in results), summary, results[0][1]))
    if os.path.exists(out):
        os.remove(out)
    print("\n### %s: %s, %d rounds each\n" % (name, GENERATED[name][2], args.memory_rounds))
    print("| run | wall s (median) | peak RSS MiB (largest) | verdicts |")
    print("|---|---:|---:|---|")
    for label, seconds, rss, summary, _ in rows:
        print("| kiv /t, %s | %.2f | %.1f | %s |" % (label, seconds, rss / MIB, ", ".join(summary)))
    same = all(r[4] == rows[0][4] for r in rows)
    untested = [line for line in rows[0][3] if line.startswith("Untested")]
    none_untested = untested == ["Untested   : 0"]
    print("\nThe same table and verdicts in every run: %s; none untested: %s" % (
        "yes" if same else "NO", "yes" if none_untested else "NO"))
    return same and none_untested


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", required=True, help="the corpus (read only)")
    p.add_argument("--scratch", required=True, help="outputs and the sets made here")
    p.add_argument("--kiv", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--isal", action="store_true", help="decode_floor was built with ISA-L")
    p.add_argument("--sets", nargs="*", default=["tiny100k", "mid", "big", "large50"])
    p.add_argument("--memory-sets", nargs="*", default=["lzma30", "zstd30"])
    p.add_argument("--rounds", type=int, default=11)
    p.add_argument("--memory-rounds", type=int, default=3)
    args = p.parse_args()
    # The runs start in the sets' directories.
    args.kiv, args.floor = os.path.abspath(args.kiv), os.path.abspath(args.floor)
    os.makedirs(args.scratch, exist_ok=True)
    verdicts = []
    for name in args.sets:
        verdicts.append((name, time_set(name, args)))
    for name in args.memory_sets:
        verdicts.append((name, memory_set(name, args)))
    print("\n| set | target |\n|---|---|")
    for name, held in verdicts:
        print("| %s | %s |" % (name, "holds" if held else "does not hold"))


if __name__ == "__main__":
    main()
