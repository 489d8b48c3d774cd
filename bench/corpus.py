#!/usr/bin/env python3
"""Makes the benchmark's archive pairs and checks them.

Every base set (SETS) is a tree of generated files with one fixed modification time,
archived twice over the same file list by two real deflate encoders: A by Info-ZIP
`zip -X -D -9`, B by 7-Zip `7z a -tzip -mx=5 -mtc=off`. The files mix plain text, structured
records, low-entropy symbols, repeats and random bytes in varied proportions, so that some
squeeze well, some barely and some not at all; neither encoder is smaller for every file
(each set's pair.txt counts the winners), and incompressible files come out stored by both,
and so tied. 7-Zip puts a 36-byte extended-time extra field on every local header and orders
entries by name; Info-ZIP writes no extra fields under -X and keeps the list order.

Derived sets (DERIVED) come from a base set. The order sets keep the base's A and re-lay its
B: every local entry copied byte for byte in another order (A's own, or a seeded random
one) under a central directory of B's own central headers with only their offsets changed.
The streamed set archives the base's tree again with producers that write what the base
sets leave out: Info-ZIP `zip -9 -D` without -X (UT and ux extra fields in every header) as
A, and Java's jar (deflated entries with data descriptors) as B.

All content comes from seeded generators and the archives are made with TZ=UTC, so a set is
byte for byte the same on every run with the same tools (and, for the streamed set's A, the
same owner).

Every pair is checked as it is made: each entry of A matches exactly one entry of B by the
rule the merge uses (name apart from ASCII case, CRC-32, DOS time and date, uncompressed
size), with the values kiv reads: the central directory is the list of entries, each
central header naming one local header, taken in the order of the local headers; the local
headers' values, and for entries with a data descriptor (flag bit 3) the central
directory's, whose descriptors must agree; local and central headers must agree and no
entry may run into the next one or the directory.
Each archive of a derived set is also tested by `unzip -t` and `python3 -m zipfile -t`.

Usage: corpus.py DATA_DIR SET...      make the named sets (skipped when already made)
       corpus.py --check A.zip B.zip  check a pair by the rule the merge uses
Sets are named in SETS and DERIVED below; run.sh picks them.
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

# 7-Zip's threads: it would take every core, and the machine is shared. It deflates each file
# on its own, so the archive is the same whatever the count (checked byte for byte).
SEVEN_ZIP_THREADS = 4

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
    # the scale set: only its base order is made
    "tiny1m": ("tiny", 1_000_000, 0),
    "big": ("big", 4, 576 * 1024 * 1024),
    # quick mode
    "q_mid": ("mixed", 300, 1_300_000),
    "q_tiny3k": ("tiny", 3_000, 0),
    "q_tiny6k": ("tiny", 6_000, 0),
    "q_tiny10k": ("tiny", 10_000, 0),
    "q_tiny100k": ("tiny", 100_000, 0),  # quick mode's scale set, a tenth of tiny1m
    "q_big": ("big", 2, 96 * 1024 * 1024),
}

# Sets made from a base set of SETS: name: (base, how)
#   same: the base's B with its entries re-laid in the order of A's (A is the base's own)
#   random: the same in a seeded random order
#   streamed: the base's tree again, archived by producers that write metadata extra fields
#     (A) and data descriptors (B); see make_streamed
DERIVED = {}
for _base in ("tiny30k", "tiny60k", "tiny100k", "q_tiny3k", "q_tiny6k", "q_tiny10k"):
    DERIVED[_base + "-same"] = (_base, "same")
    DERIVED[_base + "-random"] = (_base, "random")
DERIVED["tiny30k-streamed"] = ("tiny30k", "streamed")
DERIVED["q_tiny3k-streamed"] = ("q_tiny3k", "streamed")


def base_of(name):
    """The set of SETS that a set is made from (itself for those)."""
    return DERIVED[name][0] if name in DERIVED else name


def how_of(name):
    """How a set's pair is made: "7z" for the sets of SETS (B in 7-Zip's order), else
    DERIVED's "same", "random" or "streamed"."""
    return DERIVED[name][1] if name in DERIVED else "7z"


def kind_of(name):
    return SETS[base_of(name)][0]


def entries_of(name):
    return SETS[base_of(name)][1]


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
ZIP64_END = 0x06064B50
ZIP64_LOCATOR = 0x07064B50
DESCRIPTOR = 0x08074B50
MAX_U16 = 0xFFFF
MAX_U32 = 0xFFFFFFFF
DESCRIPTOR_FLAG = 0x0008


class Central:
    """One central header: its bytes as stored, and its fields with ZIP64 values in place."""

    def __init__(self, raw):
        self.raw = raw
        (_, self.made_by, self.needed, self.flags, self.method, self.time_date, self.crc,
         self.csize, self.usize, name_len, extra_len, comment_len, _, self.internal,
         self.external, self.offset) = struct.unpack_from("<IHHHHIIIIHHHHHII", raw)
        self.name = raw[46:46 + name_len]
        self.extra = raw[46 + name_len:46 + name_len + extra_len]
        self.comment = raw[46 + name_len + extra_len:]
        wide = [m for m in ("usize", "csize", "offset") if getattr(self, m) == MAX_U32]
        if wide:
            field = extra_field(self.extra, 0x0001)
            if field is None or len(field) < 8 * len(wide):
                raise ValueError("central header of %r lacks its ZIP64 values" % self.name)
            for i, member in enumerate(wide):
                setattr(self, member, struct.unpack_from("<Q", field, 8 * i)[0])


def extra_field(area, wanted):
    at = 0
    while at + 4 <= len(area):
        field_id, size = struct.unpack_from("<HH", area, at)
        if field_id == wanted:
            return area[at + 4:at + 4 + size]
        at += 4 + size
    return None


class Directory:
    """An archive's end records and central directory, found and read whole as kiv reads
    them: the ZIP64 end record where its locator says or else right before the locator; a
    directory that ends before the end records, with no central header where it is said to
    begin, read that many bytes later (`shift`, as a stub put in front leaves it)."""

    def __init__(self, path):
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            tail_start = max(0, size - 22 - MAX_U16)
            f.seek(tail_start)
            tail = f.read()
            at = None
            for pos in range(len(tail) - 22, -1, -1):
                if struct.unpack_from("<I", tail, pos)[0] != END:
                    continue
                if at is None:
                    at = pos
                if pos + 22 + struct.unpack_from("<H", tail, pos + 20)[0] == len(tail):
                    at = pos
                    break
            if at is None:
                raise SystemExit("%s: no end record" % path)
            self.end_offset = tail_start + at
            self.end = tail[at:]
            (_, _, _, _, self.count, self.size, self.offset,
             _) = struct.unpack_from("<IHHHHIIH", self.end)
            self.zip64_end = None  # the ZIP64 end record's bytes, when there is one
            self.zip64_end_offset = None
            stop = self.end_offset  # where the directory should end
            if self.end_offset >= 20:
                f.seek(self.end_offset - 20)
                locator = f.read(20)
                if struct.unpack_from("<I", locator)[0] == ZIP64_LOCATOR:
                    named = struct.unpack_from("<Q", locator, 8)[0]
                    for where in (named, self.end_offset - 20 - 56):
                        if where < 0:
                            continue
                        f.seek(where)
                        head = f.read(12)
                        if len(head) == 12 and struct.unpack_from("<I", head)[0] == ZIP64_END:
                            record = head + f.read(struct.unpack_from("<Q", head, 4)[0])
                            self.zip64_end, self.zip64_end_offset = record, where
                            (self.count, self.size,
                             self.offset) = struct.unpack_from("<QQQ", record, 32)
                            stop = where
                            break
            if self.offset + self.size > stop:
                raise SystemExit("%s: the central directory runs into the end records" % path)
            f.seek(self.offset)
            header_where_given = f.read(4) == struct.pack("<I", CENTRAL)
            self.shift = 0
            if self.offset + self.size < stop and not header_where_given:
                self.shift = stop - self.offset - self.size
            self.at = self.offset + self.shift  # where the directory begins in the file
            f.seek(self.at)
            blob = f.read(self.size)
        self.path = path
        self.entries = []
        at = 0
        while at < len(blob):
            if len(blob) - at < 46 or struct.unpack_from("<I", blob, at)[0] != CENTRAL:
                raise SystemExit("%s: no central header at %d" % (path, self.at + at))
            lengths = struct.unpack_from("<HHH", blob, at + 28)
            length = 46 + sum(lengths)
            if at + length > len(blob):
                raise SystemExit("%s: the central header at %d runs past the directory's end"
                                 % (path, self.at + at))
            self.entries.append(Central(blob[at:at + length]))
            at += length
        found = len(self.entries) if self.zip64_end is not None else len(self.entries) & MAX_U16
        if found != self.count:
            raise SystemExit("%s: the end record counts %d entries, the directory holds %d"
                             % (path, self.count, len(self.entries)))


class Local:
    """One entry as kiv takes it, from the local header its central header names: the
    local header's values, or for an entry with a data descriptor (flag bit 3) the central
    header's."""

    def __init__(self, offset, header, name, extra, central):
        (_, self.needed, self.flags, self.method, self.time_date, crc, csize, usize, _,
         _) = struct.unpack("<IHHHIIIIHH", header)
        self.offset = offset
        self.name = name
        self.extra = extra
        self.central = central
        self.descriptor = bool(self.flags & DESCRIPTOR_FLAG)
        if csize == MAX_U32 or usize == MAX_U32:
            field = extra_field(extra, 0x0001)
            if field is not None and len(field) >= 16:
                usize, csize = struct.unpack_from("<QQ", field)
        if self.descriptor:
            crc, csize, usize = central.crc, central.csize, central.usize
        self.crc, self.csize, self.usize = crc, csize, usize
        self.data_offset = offset + 30 + len(name) + len(extra)
        self.end = self.data_offset + csize  # moved past the descriptor by the scan


def scan_archive(path):
    """The entries as kiv takes them: the central directory read whole, each central header
    naming one local header (its offset read `shift` bytes later), in the order of their
    local headers. Checks that no two headers name one offset, that each local header agrees
    with its central header, that each data descriptor holds the central header's values and
    that no entry runs into the next one or the directory. Bytes no entry covers (a prefix,
    gaps, local headers no central header names) are passed over. Returns (entries,
    directory)."""
    directory = Directory(path)
    size = os.path.getsize(path)
    places = sorted((c.offset + directory.shift, i) for i, c in enumerate(directory.entries))
    for (here, _), (there, _) in zip(places, places[1:]):
        if here == there:
            raise SystemExit("%s: two central headers name the local header at %d"
                             % (path, here))
    if places and places[-1][0] >= size:
        raise SystemExit("%s: a local-header offset outside the file" % path)
    entries = []
    problems = []
    with open(path, "rb") as f:
        for k, (offset, i) in enumerate(places):
            central = directory.entries[i]
            limit = min(places[k + 1][0], directory.at) if k + 1 < len(places) else directory.at
            f.seek(offset)
            head = f.read(30)
            if len(head) < 30 or struct.unpack_from("<I", head)[0] != LOCAL:
                raise SystemExit("%s: bad local header at %d" % (path, offset))
            name_len, extra_len = struct.unpack_from("<HH", head, 26)
            name = f.read(name_len)
            extra = f.read(extra_len)
            if central.name != name:
                raise SystemExit("%s: the local header at %d says %r, its central header %r"
                                 % (path, offset, name, central.name))
            e = Local(offset, head, name, extra, central)
            if e.descriptor:
                f.seek(e.end)
                tail = f.read(24)
                wide = extra_field(extra, 0x0001) is not None
                start = 4 if struct.unpack_from("<I", tail)[0] == DESCRIPTOR else 0
                if wide:
                    values = struct.unpack_from("<IQQ", tail, start)
                    e.end += start + 20
                else:
                    values = struct.unpack_from("<III", tail, start)
                    e.end += start + 12
                if values != (central.crc, central.csize, central.usize):
                    problems.append("%r: its data descriptor disagrees with the central "
                                    "directory" % name)
            elif (e.crc, e.csize, e.usize) != (central.crc, central.csize, central.usize):
                problems.append("%r: local and central header disagree" % name)
            if (e.method, e.time_date) != (central.method, central.time_date):
                problems.append("%r: local and central header disagree on method or time"
                                % name)
            if e.end > limit:
                problems.append("%r ends at %d, past the next entry or the directory at %d"
                                % (name, e.end, limit))
            entries.append(e)
    if problems:
        raise SystemExit("%s:\n  %s" % (path, "\n  ".join(problems[:10])))
    return entries, directory


def fold(name):
    return name.translate(bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz",
                                          b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"))


def match_key(e):
    return (fold(e.name), e.time_date, e.crc, e.usize)


def check_pair(a_path, b_path):
    """Every entry of A has exactly one match in B by kiv's rule, and B has no others; the
    values compared are those kiv reads (see scan_archive). Returns counts."""
    a, _ = scan_archive(a_path)
    b, _ = scan_archive(b_path)
    problems = []
    b_keys = {}
    for e in b:
        b_keys.setdefault(match_key(e), []).append(e)
    counts = {"entries": len(a), "a_smaller": 0, "b_smaller": 0, "tied": 0, "stored": 0,
              "a_descriptors": sum(e.descriptor for e in a),
              "b_descriptors": sum(e.descriptor for e in b)}
    for e in a:
        matches = b_keys.get(match_key(e), [])
        if len(matches) != 1:
            problems.append("A entry %r has %d matches in B" % (e.name, len(matches)))
            continue
        m = matches[0]
        if e.method == 0 and m.method == 0:
            counts["stored"] += 1
        if e.csize < m.csize:
            counts["a_smaller"] += 1
        elif m.csize < e.csize:
            counts["b_smaller"] += 1
        else:
            counts["tied"] += 1
    if len(b) != len(a):
        problems.append("A has %d entries, B %d" % (len(a), len(b)))
    if problems:
        raise SystemExit("pair %s / %s does not match:\n  %s"
                         % (a_path, b_path, "\n  ".join(problems[:10])))
    return counts


def test_archive(path):
    """unzip -t and Python's zipfile -t, which decompress every entry and check its CRC."""
    if subprocess.run(["unzip", "-tqq", path], stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("unzip -t fails on %s" % path)
    proc = subprocess.run([sys.executable, "-m", "zipfile", "-t", path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # zipfile -t exits 0 even when it names a corrupt entry; it then says so.
    if proc.returncode != 0 or "Done testing" not in proc.stdout or "corrupt" in proc.stdout:
        sys.exit("python3 -m zipfile -t fails on %s:\n%s" % (path, proc.stdout[-2000:]))


def seed_of(name):
    return sum(ord(c) * 131 ** i for i, c in enumerate(name)) + CORPUS_VERSION


def write_pair_txt(set_dir, counts):
    with open(os.path.join(set_dir, "pair.txt"), "w") as f:
        f.write(" ".join("%s %d" % item for item in counts.items()) + "\n")


def read_pair_txt(set_dir):
    fields = open(os.path.join(set_dir, "pair.txt")).read().split()
    return {k: int(v) for k, v in zip(fields[::2], fields[1::2])}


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
    names = write_tree(files, kind, count, parameter, seed_of(name))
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
        zip_b = subprocess.Popen(["7z", "a", "-bd", "-bso0", "-tzip", "-mx=5", "-mtc=off",
                                  "-mmt=%d" % SEVEN_ZIP_THREADS, b,
                                  "@" + listing], stdin=subprocess.DEVNULL, cwd=files, env=env)
        if zip_a.wait() != 0 or zip_b.wait() != 0:
            sys.exit("archiving failed in set %s" % name)
    counts = check_pair(a, b)
    counts["a_bytes"] = os.path.getsize(a)
    counts["b_bytes"] = os.path.getsize(b)
    counts["file_bytes"] = sum(os.path.getsize(os.path.join(files, n)) for n in names)
    shutil.rmtree(files)  # the archives are the corpus; the trees are not needed again
    os.remove(listing)
    write_pair_txt(set_dir, counts)
    with open(stamp, "w") as f:
        f.write(wanted)
    print("made set %s: %s" % (name, counts), flush=True)


def end_records(directory, count, size, offset):
    """Fresh end records for a central directory of `count` headers and `size` bytes at
    `offset`, in the form of `directory`'s own: a ZIP64 end record and locator where it has
    them (with its version fields), and its archive comment."""
    out = b""
    if directory.zip64_end is not None:
        record = bytearray(directory.zip64_end)
        struct.pack_into("<QQQQ", record, 24, count, count, size, offset)
        out += bytes(record) + struct.pack("<IIQI", ZIP64_LOCATOR, 0, offset + size, 1)
    comment = directory.end[22:22 + struct.unpack_from("<H", directory.end, 20)[0]]
    return out + struct.pack("<IHHHHIIH", END, 0, 0, min(count, MAX_U16), min(count, MAX_U16),
                             min(size, MAX_U32), min(offset, MAX_U32), len(comment)) + comment


def relay_entries(base_b, out_path, order, a_path, seed):
    """Writes B's entries in another order: each local entry (header, name, extra field,
    data and any descriptor) copied byte for byte, then their central headers as B has them
    but for the local-header offset, in the same order, and fresh end records. `order` is
    "same" (the order of A's matching entries) or "random" (shuffled with `seed`)."""
    entries, directory = scan_archive(base_b)
    if order == "same":
        a, _ = scan_archive(a_path)
        where = {match_key(e): i for i, e in enumerate(entries)}
        sequence = [where[match_key(e)] for e in a]
        if sorted(sequence) != list(range(len(entries))):
            raise SystemExit("A's entries do not match B's one to one")
    else:
        sequence = list(range(len(entries)))
        random.Random(seed).shuffle(sequence)
    central = []
    with open(base_b, "rb") as source, open(out_path + ".part", "wb") as out:
        position = 0
        for i in sequence:
            e = entries[i]
            if e.central.offset >= MAX_U32 or position >= MAX_U32:
                raise SystemExit("local-header offsets of 4 GiB and more are not handled here")
            source.seek(e.offset)
            out.write(source.read(e.end - e.offset))
            raw = bytearray(e.central.raw)
            struct.pack_into("<I", raw, 42, position)
            central.append(bytes(raw))
            position += e.end - e.offset
        directory_offset = position
        for raw in central:
            out.write(raw)
        size = sum(len(raw) for raw in central)
        tail = end_records(directory, len(central), size, directory_offset)
        out.write(tail)
    # The local entries fill the same bytes as before, so the directory stands where it stood
    # and the fresh end records must come out as B's own.
    source_tail = open(base_b, "rb").read()[directory.at + directory.size:]
    if tail != source_tail:
        raise SystemExit("fresh end records differ from B's: %r / %r" % (tail, source_tail))
    os.rename(out_path + ".part", out_path)
    # Check the copy: the same headers as B's but for the offsets, and every entry where its
    # central header says.
    copied, copied_directory = scan_archive(out_path)
    for e, i in zip(copied, sequence):
        old = entries[i].central.raw
        new = e.central.raw
        if old[:42] != new[:42] or old[46:] != new[46:]:
            raise SystemExit("%s: the central header of %r changed" % (out_path, e.name))


def make_streamed(base, set_dir):
    """The base set's tree again (same generator and seed, so the same files), archived by
    producers that write metadata and data descriptors: A by Info-ZIP `zip -9 -D` without
    -X (extended-time and Unix owner fields, UT and ux, in every header), B by Java's
    `jar --no-manifest` (deflated entries with data descriptors), over the files in the
    order 7-Zip gave them in the base set's B, so that only the producers differ."""
    base_kind, count, parameter = SETS[base]
    files = os.path.join(set_dir, "files")
    os.makedirs(files)
    names = write_tree(files, base_kind, count, parameter, seed_of(base))
    listing = os.path.join(set_dir, "files.list")
    with open(listing, "w") as f:
        f.write("\n".join(names) + "\n")
    base_b, _ = scan_archive(os.path.join(os.path.dirname(set_dir), base, "B.zip"))
    b_order = os.path.join(set_dir, "b-order.list")
    with open(b_order, "w") as f:
        f.write("\n".join(e.name.decode("ascii") for e in base_b) + "\n")
    a = os.path.join(set_dir, "A.zip")
    b = os.path.join(set_dir, "B.zip")
    env = dict(os.environ, TZ="UTC")
    with open(listing) as names_in:
        zip_a = subprocess.Popen(["zip", "-q", "-D", "-9", a, "-@"], stdin=names_in, cwd=files,
                                 env=env)
        # Without -XX:-UsePerfData the JVM leaves an hsperfdata directory in /tmp.
        jar_b = subprocess.Popen(["jar", "-J-XX:-UsePerfData", "--create", "--file", b,
                                  "--no-manifest",
                                  "@" + b_order], stdin=subprocess.DEVNULL, cwd=files, env=env)
        if zip_a.wait() != 0 or jar_b.wait() != 0:
            sys.exit("archiving failed in the streamed set of %s" % base)
    file_bytes = sum(os.path.getsize(os.path.join(files, n)) for n in names)
    shutil.rmtree(files)
    os.remove(listing)
    os.remove(b_order)
    got = [e.name for e in scan_archive(b)[0]]
    if got != [e.name for e in base_b]:
        raise SystemExit("jar did not keep the order it was given")
    # The same files as the base set's: every entry of A matches one of the base set's A.
    check_pair(a, os.path.join(os.path.dirname(set_dir), base, "A.zip"))
    return file_bytes


def make_derived(data_dir, name):
    base, how = DERIVED[name]
    base_dir = os.path.join(data_dir, base)
    set_dir = os.path.join(data_dir, name)
    stamp = os.path.join(set_dir, "made")
    base_b = os.path.join(base_dir, "B.zip")
    wanted = "version %d, %s of %s (%s; B.zip of %d ns)\n" % (
        CORPUS_VERSION, how, base, open(os.path.join(base_dir, "made")).read().strip(),
        os.stat(base_b).st_mtime_ns)
    if os.path.exists(stamp) and open(stamp).read() == wanted:
        return
    print("making set %s (%s, from %s)" % (name, how, base), flush=True)
    if os.path.exists(set_dir):
        shutil.rmtree(set_dir)
    os.makedirs(set_dir)
    a = os.path.join(set_dir, "A.zip")
    b = os.path.join(set_dir, "B.zip")
    if how == "streamed":
        file_bytes = make_streamed(base, set_dir)
    else:
        os.link(os.path.join(base_dir, "A.zip"), a)  # A is the base set's, shared
        relay_entries(base_b, b, how, a, seed_of(name))
        file_bytes = read_pair_txt(base_dir)["file_bytes"]
    test_archive(a)
    test_archive(b)
    counts = check_pair(a, b)
    counts["a_bytes"] = os.path.getsize(a)
    counts["b_bytes"] = os.path.getsize(b)
    counts["file_bytes"] = file_bytes
    write_pair_txt(set_dir, counts)
    with open(stamp, "w") as f:
        f.write(wanted)
    print("made set %s: %s" % (name, counts), flush=True)


def make_any(data_dir, name):
    if name in SETS:
        make_set(data_dir, name)
    else:
        make_set(data_dir, DERIVED[name][0])  # at once when it is made already
        make_derived(data_dir, name)


def make_at_once(data_dir, names):
    # The sets are independent, and most of the work is single-threaded: make them at once.
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), data_dir, name])
             for name in names]
    failed = [name for name, p in zip(names, procs) if p.wait() != 0]
    if failed:
        sys.exit("could not make sets: %s" % " ".join(failed))


def main(argv):
    if len(argv) == 3 and argv[0] == "--check":
        print(check_pair(argv[1], argv[2]))
        return
    if len(argv) < 2:
        sys.exit(__doc__)
    data_dir = argv[0]
    os.makedirs(data_dir, exist_ok=True)
    for name in argv[1:]:
        if name not in SETS and name not in DERIVED:
            sys.exit("unknown set %s" % name)
    if len(argv) == 2:
        make_any(data_dir, argv[1])
        return
    # Derived sets are made from their base sets' archives, so those come first.
    derived = [n for n in argv[1:] if n in DERIVED]
    bases = [n for n in argv[1:] if n in SETS]
    bases += [DERIVED[n][0] for n in derived if DERIVED[n][0] not in bases]
    make_at_once(data_dir, bases)
    if derived:
        make_at_once(data_dir, derived)


if __name__ == "__main__":
    main(sys.argv[1:])
