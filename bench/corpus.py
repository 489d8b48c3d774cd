#!/usr/bin/env python3
"""Makes the benchmark's archive pairs and checks them.

Every set is a tree of generated files with one fixed modification time, archived twice over
the same file list by two real deflate encoders: A by Info-ZIP `zip -X -D -9`, B by 7-Zip
`7z a -tzip -mx=5 -mtc=off`. The files mix plain text, structured records, low-entropy
symbols, repeats and random bytes in varied proportions, so that some squeeze well, some
barely and some not at all; neither encoder is smaller for every file (each set's pair.txt
counts the winners), and incompressible files come out stored by both, and so tied. 7-Zip
puts a 36-byte extended-time extra field on every local header and orders entries by name;
Info-ZIP writes no extra fields under -X and keeps the list order.

All content comes from seeded generators and the archives are made with TZ=UTC, so a set is
byte for byte the same on every run with the same tools.

Usage: corpus.py DATA_DIR SET...      make the named sets (skipped when already made)
       corpus.py --check A.zip B.zip  check a pair by the rule the merge uses
Sets are named in SETS below; run.sh picks them.
"""

import itertools
import math
import multiprocessing
import os
import random
import shutil
import struct
import subprocess
import sys

# Bump when the generator or the zip settings change, so old corpora are rebuilt.
CORPUS_VERSION = 3

FIXED_MTIME = 1577934246  # 2020-01-02 03:04:06 UTC; even seconds, so DOS time keeps it

# name: (kind, file count, parameter)
#   tiny: files of 0..~1,500 bytes, mostly text; the parameter is unused
#   mixed: sizes log-uniform between 2 KB and the parameter (bytes)
#   big: a few files of the parameter's size each
SETS = {
    "mid": ("mixed", 3000, 1_300_000),
    "tiny30k": ("tiny", 30_000, 0),
    "tiny60k": ("tiny", 60_000, 0),
    "tiny100k": ("tiny", 100_000, 0),
    "big": ("big", 4, 576 * 1024 * 1024),
    # quick mode
    "q_mid": ("mixed", 300, 1_300_000),
    "q_tiny3k": ("tiny", 3_000, 0),
    "q_tiny6k": ("tiny", 6_000, 0),
    "q_tiny10k": ("tiny", 10_000, 0),
    "q_big": ("big", 2, 96 * 1024 * 1024),
}


def make_vocabulary(rng, count):
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1.5, 1, 0.8, 0.2, 0.2,
               0.1, 0.1]
    words = []
    for _ in range(count):
        length = max(1, int(rng.expovariate(1 / 5.0)) + 1)
        words.append("".join(rng.choices(letters, weights, k=length)))
    return words


class Generator:
    """Seeded content of the five kinds the files are mixed from."""

    BOOK_BYTES = 1 << 21

    def __init__(self, seed):
        self.rng = random.Random(seed)
        rng = self.rng
        self.words = make_vocabulary(rng, 20_000)
        # Zipf-like: a few words are common, most are rare.
        cum_weights = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(self.words))))
        # Text and records are cut from two generated "books": writing them word by word
        # would make the corpus take minutes, and cut pieces still read as text to a
        # compressor, with repeats near and far.
        lines, have = [], 0
        while have < self.BOOK_BYTES:
            line = " ".join(rng.choices(self.words, cum_weights=cum_weights,
                                        k=rng.randint(4, 16))).capitalize() + ".\n"
            lines.append(line)
            have += len(line)
        self.book = "".join(lines).encode("ascii")
        lines, have, key = [], 0, rng.randrange(1_000_000)
        while have < self.BOOK_BYTES:
            key += rng.randint(1, 9)
            line = "%08d,%s,%d.%02d,%s\n" % (
                key, rng.choice(self.words), rng.randrange(100_000), rng.randrange(100),
                rng.choice(("ok", "ok", "ok", "late", "failed", "pending")))
            lines.append(line)
            have += len(line)
        self.ledger = "".join(lines).encode("ascii")
        # Tiny alphabets (two or four symbols) make zip -9 crawl at a few MB/s.
        self.low_alphabets = [bytes(rng.sample(range(256), n)) for n in (12, 24, 48, 96)]

    def _cut(self, source, size):
        rng = self.rng
        parts, have = [], 0
        while have < size:
            length = min(rng.randint(64, 8192), size - have)
            start = rng.randrange(len(source) - length)
            parts.append(source[start:start + length])
            have += length
        return b"".join(parts)

    def text(self, size):
        return self._cut(self.book, size)

    def records(self, size):
        return self._cut(self.ledger, size)

    def low_entropy(self, size):
        # Random symbols from a small alphabet: little for the matcher to find, only skewed
        # byte frequencies for the entropy coder.
        alphabet = self.rng.choice(self.low_alphabets)
        table = bytes(alphabet[i % len(alphabet)] for i in range(256))
        return self.rng.randbytes(size).translate(table)

    def repeats(self, size):
        # Short random pieces repeated at varying distances, some beyond the 32 KiB window.
        rng = self.rng
        pieces = [rng.randbytes(rng.randint(16, 400)) for _ in range(rng.randint(4, 64))]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(pieces)
            if rng.random() < 0.3:
                out += rng.randbytes(rng.randint(1, 64))
        return bytes(out[:size])

    def random_bytes(self, size):
        return self.rng.randbytes(size)

    KINDS = ("text", "records", "low_entropy", "repeats", "random_bytes")

    def mixed(self, size, random_share=0.25):
        """One file's content: one to four chunks of different kinds."""
        rng = self.rng
        chunks = rng.randint(1, 4)
        cuts = sorted(rng.randrange(size + 1) for _ in range(chunks - 1))
        bounds = [0] + cuts + [size]
        parts = []
        for start, end in zip(bounds, bounds[1:]):
            if rng.random() < random_share:
                kind = "random_bytes"
            else:
                kind = rng.choice(self.KINDS[:4])
            parts.append(getattr(self, kind)(end - start))
        return b"".join(parts)


def tiny_content(gen):
    rng = gen.rng
    size = min(int(rng.expovariate(1 / 300.0)), 1500)
    choice = rng.random()
    if choice < 0.55:
        return gen.text(size)
    if choice < 0.8:
        return gen.records(size)
    if choice < 0.9:
        return gen.low_entropy(size)
    return gen.random_bytes(size)


def write_large_file(job):
    """One large file, in 4 MiB pieces of mixed content, mostly hard to squeeze so that the
    archive stays near the size of its files."""
    path, size, seed = job
    gen = Generator(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            piece = min(left, 4 * 1024 * 1024)
            f.write(gen.mixed(piece, random_share=0.7))
            left -= piece
    os.utime(path, (FIXED_MTIME, FIXED_MTIME))


def write_tree(root, kind, count, parameter, seed):
    """Writes the set's files under root; returns their relative names in archive order."""
    gen = Generator(seed)
    names = []
    large_jobs = []
    for i in range(count):
        if kind == "tiny":
            directory = "d%03d/s%02d" % (i // 1000, (i // 100) % 10)
            stem = gen.rng.choice(gen.words[:2000])[:12]
            name = "%s/%s_%06d.%s" % (directory, stem, i, gen.rng.choice(("txt", "csv", "dat")))
            data = tiny_content(gen)
        elif kind == "mixed":
            directory = "part%02d/%s" % (i % 17, gen.rng.choice(gen.words[:300]))
            name = "%s/file_%05d.bin" % (directory, i)
            low, high = math.log(2048), math.log(parameter)
            data = gen.mixed(int(math.exp(gen.rng.uniform(low, high))))
        else:
            name = "large/blob_%d.dat" % i
            data = None
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if data is None:
            large_jobs.append((path, parameter, seed * 1000 + i))
        else:
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (FIXED_MTIME, FIXED_MTIME))
        names.append(name)
    if large_jobs:
        with multiprocessing.Pool(len(large_jobs)) as pool:
            pool.map(write_large_file, large_jobs)
    return names


LOCAL = 0x04034B50
CENTRAL = 0x02014B50
END = 0x06054B50


def scan_local_headers(path):
    """The entries as a local-header scan from offset 0 sees them, as the merge does."""
    entries = []
    with open(path, "rb") as f:
        while True:
            offset = f.tell()
            head = f.read(30)
            if len(head) < 4:
                break
            signature = struct.unpack_from("<I", head)[0]
            if signature in (CENTRAL, END):
                break
            if signature != LOCAL or len(head) < 30:
                raise SystemExit("%s: bad local header at %d" % (path, offset))
            (_, _, flags, method, time_date, crc, csize, usize, name_len,
             extra_len) = struct.unpack("<IHHHIIIIHH", head)
            name = f.read(name_len)
            f.seek(extra_len + csize, os.SEEK_CUR)
            entries.append((name, flags, method, time_date, crc, csize, usize))
    return entries


def fold(name):
    return name.translate(bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz",
                                          b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"))


def check_pair(a_path, b_path):
    """Every entry of A has exactly one match in B, none has a data descriptor. Returns counts."""
    a = scan_local_headers(a_path)
    b = scan_local_headers(b_path)
    problems = []
    for side, entries in (("A", a), ("B", b)):
        flagged = [e[0] for e in entries if e[1] & 0x0008]
        if flagged:
            problems.append("%s: %d entries with a data descriptor (flag bit 3), first %r"
                            % (side, len(flagged), flagged[0]))
    b_keys = {}
    for e in b:
        b_keys.setdefault((fold(e[0]), e[3], e[4], e[6]), []).append(e)
    counts = {"entries": len(a), "a_smaller": 0, "b_smaller": 0, "tied": 0, "stored": 0}
    for e in a:
        matches = b_keys.get((fold(e[0]), e[3], e[4], e[6]), [])
        if len(matches) != 1:
            problems.append("A entry %r has %d matches in B" % (e[0], len(matches)))
            continue
        m = matches[0]
        if e[2] == 0 and m[2] == 0:
            counts["stored"] += 1
        if e[5] < m[5]:
            counts["a_smaller"] += 1
        elif m[5] < e[5]:
            counts["b_smaller"] += 1
        else:
            counts["tied"] += 1
    if len(b) != len(a):
        problems.append("A has %d entries, B %d" % (len(a), len(b)))
    if problems:
        raise SystemExit("pair %s / %s does not match:\n  %s"
                         % (a_path, b_path, "\n  ".join(problems[:10])))
    return counts


def make_set(data_dir, name):
    kind, count, parameter = SETS[name]
    set_dir = os.path.join(data_dir, name)
    stamp = os.path.join(set_dir, "made")
    wanted = "version %d %s %d %d\n" % (CORPUS_VERSION, kind, count, parameter)
    if os.path.exists(stamp) and open(stamp).read() == wanted:
        return
    print("making set %s (%s, %d files)" % (name, kind, count), flush=True)
    if os.path.exists(set_dir):
        shutil.rmtree(set_dir)
    files = os.path.join(set_dir, "files")
    os.makedirs(files)
    seed = sum(ord(c) * 131 ** i for i, c in enumerate(name)) + CORPUS_VERSION
    names = write_tree(files, kind, count, parameter, seed)
    listing = os.path.join(set_dir, "files.list")
    with open(listing, "w") as f:
        f.write("\n".join(names) + "\n")
    a = os.path.join(set_dir, "A.zip")
    b = os.path.join(set_dir, "B.zip")
    env = dict(os.environ, TZ="UTC")
    with open(listing) as names_in:
        # -X: no extra attributes (uid/gid, extended times); -D: no directory entries, so the
        # entry count is the file count; names from standard input keep the list's order.
        zip_a = subprocess.Popen(["zip", "-q", "-X", "-D", "-9", a, "-@"], stdin=names_in,
                                 cwd=files, env=env)
        # 7-Zip adds only the listed files, so no directory entries either.
        zip_b = subprocess.Popen(["7z", "a", "-bd", "-bso0", "-tzip", "-mx=5", "-mtc=off", b,
                                  "@" + listing], stdin=subprocess.DEVNULL, cwd=files, env=env)
        if zip_a.wait() != 0 or zip_b.wait() != 0:
            sys.exit("archiving failed in set %s" % name)
    counts = check_pair(a, b)
    counts["a_bytes"] = os.path.getsize(a)
    counts["b_bytes"] = os.path.getsize(b)
    counts["file_bytes"] = sum(os.path.getsize(os.path.join(files, n)) for n in names)
    shutil.rmtree(files)  # the archives are the corpus; the trees are not needed again
    os.remove(listing)
    with open(os.path.join(set_dir, "pair.txt"), "w") as f:
        f.write(" ".join("%s %d" % item for item in counts.items()) + "\n")
    with open(stamp, "w") as f:
        f.write(wanted)
    print("made set %s: %s" % (name, counts), flush=True)


def main(argv):
    if len(argv) == 3 and argv[0] == "--check":
        print(check_pair(argv[1], argv[2]))
        return
    if len(argv) < 2:
        sys.exit(__doc__)
    data_dir = argv[0]
    os.makedirs(data_dir, exist_ok=True)
    for name in argv[1:]:
        if name not in SETS:
            sys.exit("unknown set %s" % name)
    if len(argv) == 2:
        make_set(data_dir, argv[1])
        return
    # The sets are independent, and most of the work is single-threaded: make them at once.
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), data_dir, name])
             for name in argv[1:]]
    failed = [name for name, p in zip(argv[1:], procs) if p.wait() != 0]
    if failed:
        sys.exit("could not make sets: %s" % " ".join(failed))


if __name__ == "__main__":
    main(sys.argv[1:])
