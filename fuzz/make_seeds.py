#!/usr/bin/env python3
"""Makes the fuzz seeds in fuzz/seeds/ from small archives written by real ZIP tools and a few
written byte by byte here for what no tool at hand makes.

Each seed is one fuzz case: a switch byte, a scale byte, A's length (16-bit little-endian), A,
then B (see fuzz_case.h). The archives hold the same few small files, all dated 2024-01-01
12:00:00, so that the copies of one tool match those of another. Needs zip, 7z and bsdtar on
PATH; jar is used when it is there.
Usage: fuzz/make_seeds.py [seed-dir]
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

STAMP = (2024, 1, 1, 12, 0, 0)
STAMP_SECONDS = 1704110400  # the same in seconds since 1970, UTC
DOS_TIME = 12 << 11
DOS_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1
FILES = {
    "readme.txt": b"kiv fuzz seed\n" * 6,
    "docs/notes.md": b"# notes\n\n" + b"- a line of notes\n" * 8,
    "data.bin": bytes(range(64)),
}
MIMETYPE = b"application/epub+zip"

# Switch bits, as in fuzz_case.h.
OR, AND, SUB, QUIET, TWO_NAMES, B_EXTENDS_A, DASH, YES, ANSWER_NO = (
    1, 2, 3, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80)

# The scale byte's /t bit, as in fuzz_case.h.
TEST = 0x80

SIG_LOCAL, SIG_CENTRAL, SIG_END = 0x04034b50, 0x02014b50, 0x06054b50
SIG_ZIP64_END, SIG_LOCATOR, SIG_DESCRIPTOR = 0x06064b50, 0x07064b50, 0x08074b50


def run(*args, cwd, stdin=None, stdout=subprocess.DEVNULL):
    subprocess.run(args, cwd=cwd, check=True, stdin=stdin, stdout=stdout,
                   env=dict(os.environ, TZ="UTC"))


def python_zip(files, method, level=None, duplicate=None, comment=b"", comments=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.comment = comment
        for name, data in files.items():
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = method
            info.comment = (comments or {}).get(name, b"")
            z.writestr(info, data, compresslevel=level)
        if duplicate:
            import warnings
            warnings.simplefilter("ignore")
            for level2 in (1, 9):
                info = zipfile.ZipInfo(duplicate, STAMP)
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, files[duplicate], compresslevel=level2)
    return buf.getvalue()


class Unseekable(io.RawIOBase):
    """A write-only stream that cannot seek, as a pipe: zipfile then writes data descriptors."""

    def __init__(self):
        super().__init__()
        self.data = bytearray()

    def writable(self):
        return True

    def seekable(self):
        return False

    def write(self, b):
        self.data += b
        return len(b)


def python_stream_zip(files, level, zip64=False):
    out = Unseekable()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info._compresslevel = level
            with z.open(info, "w", force_zip64=zip64) as f:
                f.write(data)
    return bytes(out.data)


def restamp(tree):
    """Dates every file STAMP again: a tool that reads a file moves its access time, which
    Info-ZIP and bsdtar record."""
    for name in FILES:
        os.utime(os.path.join(tree, name), (STAMP_SECONDS, STAMP_SECONDS))


def tool_zip(tree, out, *cmd):
    restamp(tree)
    path = os.path.join(tree, "..", out)
    run(*cmd, path, *sorted(FILES), cwd=tree)
    with open(path, "rb") as f:
        return f.read()


def pin_change_times(archive):
    """The archive with the change time in each UT field (mtime, atime, ctime) set to STAMP:
    bsdtar records it, and no one can set a file's change time."""
    known = struct.pack("<HHBII", 0x5455, 13, 7, STAMP_SECONDS, STAMP_SECONDS)
    b = bytearray(archive)
    at = b.find(known)
    while at >= 0:
        struct.pack_into("<I", b, at + len(known), STAMP_SECONDS)
        at = b.find(known, at + 1)
    return bytes(b)


def local_part(archive):
    """The archive cut where its central directory begins: local entries only."""
    offset = struct.unpack_from("<I", archive, len(archive) - 6)[0]
    return archive[:offset]


def deflate(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Entry:
    """One entry for write_zip: every header field can be chosen."""

    def __init__(self, name, content, method=8, level=9, data=None, **fields):
        self.name = name.encode() if isinstance(name, str) else name
        self.content = content
        self.method = method
        self.data = data if data is not None else (deflate(content, level) if method == 8 else content)
        self.crc = zlib.crc32(content)
        self.usize = len(content)
        self.csize = len(self.data)
        self.version_needed = 20
        self.flags = 0
        self.descriptor = None  # None, "signed" or "unsigned"
        self.descriptor_64 = False
        self.zip64_local = False  # sizes 0xFFFFFFFF, real ones in a ZIP64 field
        self.extra = b""
        self.central_extra = b""
        self.comment = b""
        self.made_by = 20
        self.internal = 0
        self.external = 0x20
        self.central_name = None  # another name in the central header
        self.central_zip64_offset = False  # the central header's offset in its ZIP64 field
        self.central_zip64_missing = False  # a sentinel size there without a ZIP64 field
        self.gap = b""  # bytes after the entry, which no entry covers
        self.listed = True  # False: a local entry without a central header
        # A central header alone, naming the local header of entry `central_at[0]` plus
        # `central_at[1]` bytes.
        self.central_at = None
        self.__dict__.update(fields)
        if self.descriptor:
            self.flags |= 8


def write_zip(entries, comment=b"", count_delta=0, zip64_end=False, apk_block=False,
              reverse_directory=False):
    """The archive bytes: local entries (with descriptors where asked, each followed by its
    gap), then an APK signing block if asked, the central directory (of the listed entries,
    and of central-only ones naming another entry's place), ZIP64 end records if asked and
    the end record (whose count is off by count_delta)."""
    out = bytearray()
    offsets = []
    for e in entries:
        offsets.append(len(out))
        if e.central_at is not None:
            continue
        extra = e.extra
        crc, csize, usize = e.crc, e.csize, e.usize
        if e.descriptor:
            crc = csize = usize = 0
        if e.zip64_local:
            extra = struct.pack("<HHQQ", 1, 16, usize, csize) + extra
            csize = usize = 0xFFFFFFFF
        out += struct.pack("<IHHHHHIIIHH", SIG_LOCAL, e.version_needed, e.flags, e.method,
                           DOS_TIME, DOS_DATE, crc, csize, usize, len(e.name), len(extra))
        out += e.name + extra + e.data
        if e.descriptor:
            if e.descriptor == "signed":
                out += struct.pack("<I", SIG_DESCRIPTOR)
            out += struct.pack("<IQQ" if e.descriptor_64 else "<III", e.crc, e.csize, e.usize)
        out += e.gap
    if apk_block:
        pairs = struct.pack("<QI", 8, 0x7109871a) + b"\0" * 4
        size = len(pairs) + 8 + 16
        out += struct.pack("<Q", size) + pairs + struct.pack("<Q", size) + b"APK Sig Block 42"
    directory_at = len(out)
    order = list(range(len(entries)))
    if reverse_directory:
        order.reverse()
    order = [i for i in order if entries[i].listed]
    for i in order:
        e = entries[i]
        values, extra = [], b""
        csize, usize, offset = e.csize, e.usize, offsets[i]
        if e.central_at is not None:
            offset = offsets[e.central_at[0]] + e.central_at[1]
        if usize >= 0xFFFFFFFF:
            values.append(usize)
            usize = 0xFFFFFFFF
        if csize >= 0xFFFFFFFF:
            values.append(csize)
            csize = 0xFFFFFFFF
        if e.central_zip64_offset:
            values.append(offset)
            offset = 0xFFFFFFFF
        if e.central_zip64_missing:
            usize = 0xFFFFFFFF
        if values:
            extra = struct.pack("<HH", 1, 8 * len(values)) + b"".join(struct.pack("<Q", v) for v in values)
        extra += e.central_extra
        name = e.central_name if e.central_name is not None else e.name
        out += struct.pack("<IHHHHHHIIIHHHHHII", SIG_CENTRAL, e.made_by, e.version_needed, e.flags,
                           e.method, DOS_TIME, DOS_DATE, e.crc, csize, usize, len(name),
                           len(extra), len(e.comment), 0, e.internal, e.external, offset)
        out += name + extra + e.comment
    directory_size = len(out) - directory_at
    count = len(order) + count_delta
    if zip64_end:
        zip64_at = len(out)
        out += struct.pack("<IQHHIIQQQQ", SIG_ZIP64_END, 44, 45, 45, 0, 0, count, count,
                           directory_size, directory_at)
        out += struct.pack("<IIQI", SIG_LOCATOR, 0, zip64_at, 1)
    out += struct.pack("<IHHHHIIH", SIG_END, 0, 0, count & 0xFFFF, count & 0xFFFF, directory_size,
                       directory_at, len(comment))
    return bytes(out + comment)


def aligned(entries, zeros=False):
    """`entries` with their local extra fields padded as an aligning tool pads them, for
    write_zip without descriptors: every stored entry's data at a multiple of 4, a .so file's
    at 4096; with an alignment field (0xD935), or with `zeros`, zero bytes after the fields."""
    at = 0
    for e in entries:
        if e.method == 0:
            boundary = 4096 if e.name.endswith(b".so") else 4
            end = at + 30 + len(e.name) + len(e.extra)
            if zeros:
                e.extra += b"\0" * (-end % boundary)
            else:
                e.extra += struct.pack("<HHH", 0xD935, 2 + (-(end + 6) % boundary), boundary)
                e.extra += b"\0" * (-(end + 6) % boundary)
        at += 30 + len(e.name) + len(e.extra) + len(e.data)
    return entries


def repeatable(entries):
    """`entries` and an empty stored entry whose zero padding ends them at a multiple of 4, so
    that copies of them one after another stay aligned."""
    end = sum(30 + len(e.name) + len(e.extra) + len(e.data) for e in entries) + 30 + 3
    return entries + [Entry("end", b"", method=0, extra=b"\0" * (-end % 4))]


def ut_field(seconds):
    """An extended timestamp field (UT) with the modification time."""
    return struct.pack("<HHBI", 0x5455, 5, 1, seconds)


def ux_field(uid, gid):
    """A Unix owner field (ux) with 4-byte ids."""
    return struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, uid, 4, gid)


def seed(switches, a, b=b"", scale_byte=0):
    assert len(a) < 65536
    return bytes([switches, scale_byte]) + struct.pack("<H", len(a)) + a + b


def damaged(archive):
    """`archive` with one bit flipped in the middle of its first entry's data."""
    data = bytearray(archive)
    name, extra = struct.unpack_from("<HH", data, 26)
    size = struct.unpack_from("<I", data, 18)[0]
    data[30 + name + extra + size // 2] ^= 0x10
    return bytes(data)


def scale(copies_log4, pad_log2):
    """The scale byte: 4^copies_log4 copies of the entries, each padded by 2^pad_log2 bytes."""
    return copies_log4 | ((pad_log2 - 11 if pad_log2 else 0) << 3)


def set_dos_stamp(archive):
    """A one-entry archive with its local and central header dated STAMP (an entry written
    from standard input takes the current time)."""
    b = bytearray(archive)
    directory_at = struct.unpack_from("<I", b, len(b) - 6)[0]
    assert struct.unpack_from("<I", b, 0)[0] == SIG_LOCAL
    assert struct.unpack_from("<I", b, directory_at)[0] == SIG_CENTRAL
    struct.pack_into("<HH", b, 10, DOS_TIME, DOS_DATE)
    struct.pack_into("<HH", b, directory_at + 12, DOS_TIME, DOS_DATE)
    return bytes(b)


def main():
    seed_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
    work = tempfile.mkdtemp(prefix="kivseeds_")
    try:
        tree = os.path.join(work, "tree")
        for name, data in FILES.items():
            path = os.path.join(tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        stamp = STAMP_SECONDS

        py_stored = python_zip(FILES, zipfile.ZIP_STORED)
        py_deflated = python_zip(FILES, zipfile.ZIP_DEFLATED, 9)
        py_dupes = python_zip(FILES, zipfile.ZIP_DEFLATED, 6, duplicate="readme.txt")
        upper = {n.upper(): d for n, d in FILES.items()}
        py_upper_stored = python_zip(upper, zipfile.ZIP_STORED)
        py_empty = python_zip({}, zipfile.ZIP_STORED)
        py_empty_files = python_zip({n: b"" for n in "abcde"}, zipfile.ZIP_STORED)
        zip_x9 = tool_zip(tree, "x9.zip", "zip", "-q", "-X", "-9")
        zip_x0 = tool_zip(tree, "x0.zip", "zip", "-q", "-X", "-0")
        zip_extra = tool_zip(tree, "extra.zip", "zip", "-q", "-6")
        sevenz_9 = tool_zip(tree, "s9.zip", "7z", "a", "-tzip", "-mx=9", "-bd")
        sevenz_1 = tool_zip(tree, "s1.zip", "7z", "a", "-tzip", "-mx=1", "-bd")
        sevenz_bzip2 = tool_zip(tree, "sb.zip", "7z", "a", "-tzip", "-mm=BZip2", "-bd")
        sevenz_lzma = tool_zip(tree, "sl.zip", "7z", "a", "-tzip", "-mm=LZMA", "-bd")
        bsdtar = pin_change_times(tool_zip(tree, "bt.zip", "bsdtar", "--format", "zip", "-cf"))
        # A self-extracting style archive: a stub in front, offsets adjusted by zip -A.
        sfx = os.path.join(work, "sfx.zip")
        with open(sfx, "wb") as f:
            f.write(b"#!/bin/sh\necho stub\nexit 0\n" + zip_x9)
        run("zip", "-q", "-A", sfx, cwd=work)
        with open(sfx, "rb") as f:
            sfx_bytes = f.read()

        # Streaming writers: sizes in data descriptors after the data, found in the central
        # directory. Info-ZIP writing to a pipe (signed descriptors, UT and ux fields), Python
        # writing to a stream that cannot seek (signed; 8-byte sizes and ZIP64 local fields
        # with force_zip64), and jar when there is one.
        pipe_path = os.path.join(work, "pipe.zip")
        restamp(tree)
        with open(pipe_path, "wb") as f:
            zip_proc = subprocess.Popen(["zip", "-q", "-9", "-", *sorted(FILES)], cwd=tree,
                                        stdout=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
            shutil.copyfileobj(zip_proc.stdout, f)
            assert zip_proc.wait() == 0
        with open(pipe_path, "rb") as f:
            zip_pipe = f.read()
        py_stream = python_stream_zip(FILES, 6)
        py_stream64 = python_stream_zip(FILES, 1, zip64=True)
        jar = None
        if shutil.which("jar"):
            # -XX:-UsePerfData: no hsperfdata directory left in /tmp.
            jar = tool_zip(tree, "j.jar", "jar", "-J-XX:-UsePerfData", "cfM")
        # Info-ZIP reading its one file from standard input: a ZIP64 local header, both sizes
        # in the ZIP64 field. Dated like the others so that Python's copy of "-" matches.
        with open(os.path.join(tree, "readme.txt"), "rb") as data:
            run("zip", "-q", "-9", os.path.join(work, "stdin.zip"), "-", cwd=work, stdin=data)
        with open(os.path.join(work, "stdin.zip"), "rb") as f:
            zip_stdin = set_dos_stamp(f.read())
        py_dash = python_zip({"-": FILES["readme.txt"]}, zipfile.ZIP_DEFLATED, 1)

        # Comments: the archive's and the entries', from Python.
        py_comments = python_zip(dict(list(FILES.items())[:2]), zipfile.ZIP_DEFLATED, 9,
                                 comment=b"archive comment of A",
                                 comments={"readme.txt": b"readme's own comment"})
        py_comments_b = python_zip(dict(FILES, **{"only-b.txt": b"a file only B has\n"}),
                                   zipfile.ZIP_DEFLATED, 1, comment=b"B's comment",
                                   comments={"data.bin": b"data.bin's comment in B",
                                             "only-b.txt": b"only B has this one"})

        # Written here. Metadata fields in both headers, made on a Unix host.
        def metadata_entry(name, level, **fields):
            return Entry(name, FILES[name], level=level, extra=ut_field(stamp) + ux_field(1000, 1000),
                         central_extra=ut_field(stamp), made_by=0x031e, external=0x81a40000,
                         **fields)

        unsigned = write_zip([metadata_entry(n, 9, descriptor="unsigned") for n in FILES])
        reversed_directory = write_zip([metadata_entry(n, 6) for n in FILES], reverse_directory=True)
        # The second central header names another file: no metadata of its own for it.
        renamed_central = write_zip([Entry(n, d, central_name=b"other.txt" if i == 1 else None,
                                           comment=b"c", made_by=0x0314)
                                     for i, (n, d) in enumerate(FILES.items())])
        zip64_end = write_zip([metadata_entry(n, 9) for n in FILES], zip64_end=True,
                              comment=b"with ZIP64 end records")
        # An EPUB-like document: "mimetype" stored first. Its copy in B is smaller (a made-up
        # deflated copy), which a document must not take.
        # ZIP64 values in central headers: a local-header offset; and a sentinel with no value,
        # which ends the directory there (the entries after it have no central header).
        zip64_central = write_zip(
            [Entry("readme.txt", FILES["readme.txt"], central_zip64_offset=True, comment=b"1"),
             Entry("docs/notes.md", FILES["docs/notes.md"], central_zip64_missing=True),
             Entry("data.bin", FILES["data.bin"], comment=b"unread", made_by=0x0314)])
        epub = write_zip([Entry("mimetype", MIMETYPE, method=0, version_needed=10)] +
                         [Entry(n, d, level=1) for n, d in FILES.items()])
        epub_smaller = write_zip([Entry("mimetype", MIMETYPE, data=b"\x03\x00" * 4)] +
                                 [Entry(n, d, level=9) for n, d in FILES.items()])
        # An Android package, aligned, whose stored resource table and native library stay
        # stored against B's smaller deflated copies; a zipaligned archive of stored files, and
        # B's stored files that A lacks, which an aligned output places at a multiple of 4.
        package_files = {"AndroidManifest.xml": b"<manifest/>" * 6,
                         "resources.arsc": b"resource table " * 8,
                         "lib/arm64-v8a/libfoo.so": b"native code " * 9,
                         "assets/data.bin": bytes(range(64))}
        apk_aligned = write_zip(aligned(
            [Entry(n, d, method=0 if n != "AndroidManifest.xml" else 8, level=1,
                   extra=ut_field(stamp) if n == "resources.arsc" else b"")
             for n, d in package_files.items()]))
        apk_smaller = write_zip([Entry(n, d, level=9) for n, d in package_files.items()])
        zipaligned = write_zip(aligned([Entry(n, d, method=0) for n, d in FILES.items()], zeros=True))
        zipaligned_copies = write_zip(repeatable(
            aligned([Entry(n, d, method=0) for n, d in FILES.items()], zeros=True)))
        b_only_stored = write_zip([Entry(n, d, method=0) for n, d in
                                   {"extra.txt": b"only in B\n", "lib/x86/libbar.so": b"bar " * 5,
                                    "readme.txt": FILES["readme.txt"]}.items()])
        # Uncompressed sizes of 5 GiB (deflated bytes made up): the output needs ZIP64 fields.
        # A through a ZIP64 local header, B through its central header after a descriptor.
        huge = 5 << 30
        huge_a = write_zip([Entry("huge.bin", b"", data=b"\x01" * 40, usize=huge, zip64_local=True,
                                  version_needed=45)] + [Entry("readme.txt", FILES["readme.txt"])])
        huge_b = write_zip([Entry("huge.bin", b"", data=b"\x02" * 24, usize=huge,
                                  descriptor="signed", descriptor_64=True, zip64_local=True)])
        # What kiv refuses: an end record counting one entry more than there are; a local
        # compressed size that ends the walk at a central header inside the data; data
        # descriptors without a central directory, or disagreeing with it; stored data whose
        # sizes differ; strong encryption; an APK signing block before the directory.
        count_more = write_zip([Entry(n, d) for n, d in FILES.items()], count_delta=1)
        fake_central = struct.pack("<I", SIG_CENTRAL) + b"\0" * 42
        lands = Entry("readme.txt", FILES["readme.txt"] + fake_central, method=0)
        lands.csize = lands.usize = len(FILES["readme.txt"])
        lands_on_central = write_zip([lands, Entry("data.bin", FILES["data.bin"])])
        bad_descriptor = Entry("readme.txt", FILES["readme.txt"], descriptor="signed")
        bad_descriptor_zip = bytearray(write_zip([bad_descriptor]))
        at = bad_descriptor_zip.find(struct.pack("<I", SIG_DESCRIPTOR))
        bad_descriptor_zip[at + 4] ^= 1  # the descriptor's CRC-32
        stored_sizes = write_zip([Entry("readme.txt", FILES["readme.txt"], method=0, usize=999)])
        strong = write_zip([Entry("readme.txt", FILES["readme.txt"], flags=0x41)])
        apk = write_zip([Entry(n, d) for n, d in FILES.items()], apk_block=True)
        aes = write_zip([Entry("readme.txt", FILES["readme.txt"], method=99, flags=1)])
        # Header pieces longer than the writer's header buffer: a long name, a long Unicode
        # path field (carried), a long entry and archive comment.
        long_name = "docs/" + "a-rather-long-directory-name/" * 5 + "notes.md"
        unicode_path = struct.pack("<HHBI", 0x7075, 5 + len(long_name), 1,
                                   zlib.crc32(long_name.encode())) + long_name.encode()
        long_fields = write_zip([Entry(long_name, FILES["docs/notes.md"], extra=unicode_path,
                                       central_extra=unicode_path, comment=b"c" * 300)] +
                                [Entry(n, d) for n, d in FILES.items()], comment=b"z" * 200)
        long_fields_b = write_zip([Entry(long_name, FILES["docs/notes.md"], level=1),
                                   Entry(long_name.upper(), b"only B", comment=b"b" * 150)])

        # Bytes no entry covers, which every reader passes over: a stub in front, put there
        # by cat (offsets not adjusted, read later by its length) or adjusted by zip -A (sfx
        # above); padding between entries; zeros before the directory; a local entry no
        # central header lists (deleted); a stub before an archive with ZIP64 end records,
        # whose locator then names the wrong place.
        stub = b"#!/bin/sh\necho stub\nexit 0\n" + b"#" * 995
        stub_cat = stub + zip_x9
        stub_empty = stub + py_empty
        padded = write_zip([Entry(n, d, gap=b"\xaa" * (17 * i + 3)) for i, (n, d) in
                            enumerate(FILES.items())][:2] +
                           [Entry("data.bin", FILES["data.bin"], gap=b"\0" * 64)])
        unlisted = write_zip([Entry("readme.txt", FILES["readme.txt"]),
                              Entry("old.txt", b"deleted\n", listed=False),
                              Entry("docs/notes.md", FILES["docs/notes.md"]),
                              Entry("data.bin", FILES["data.bin"])])
        stub_zip64 = stub + write_zip([metadata_entry(n, 9) for n in FILES], zip64_end=True)
        # The jar marker on the first entry, in both headers, as Java's jar writes it.
        marker = struct.pack("<HH", 0xCAFE, 0)
        jar_marker = write_zip([Entry(n, d, extra=marker if i == 0 else b"",
                                      central_extra=marker if i == 0 else b"")
                                for i, (n, d) in enumerate(FILES.items())])
        # Archives that tell other readers another story than a walk from offset 0: two
        # central headers naming offset 0 (the second entry unlisted); a central header
        # naming a local header inside another entry's data; a central header with another
        # name (and mode 0755) than its local header; the second central header's signature
        # damaged; the last one's extra field length 0xFFFF.
        one, two = Entry("one.txt", b"one\n" * 9), Entry("two.txt", b"two\n" * 9, listed=False)
        duplicate = write_zip([one, two, Entry("one.txt", b"one\n" * 9, central_at=(0, 0))])
        inner = write_zip([Entry("inner.sh", b"echo inner\n", method=0)])
        inner_local = local_part(inner)
        nested = write_zip([Entry("outer.bin", inner_local, method=0),
                            Entry("tail.txt", b"tail\n" * 5, listed=False),
                            Entry("inner.sh", b"echo inner\n", method=0,
                                  central_at=(0, 30 + len("outer.bin")))])
        renamed_local = write_zip([Entry("evil.sh", FILES["readme.txt"], central_name=b"readme.txt",
                                         made_by=0x031e, external=0x81ed0000)] +
                                  [Entry(n, d) for n, d in list(FILES.items())[1:]])
        damaged_signature = bytearray(py_deflated)
        second = damaged_signature.find(struct.pack("<I", SIG_CENTRAL),
                                        damaged_signature.find(struct.pack("<I", SIG_CENTRAL)) + 1)
        damaged_signature[second + 3] = 3  # PK\1\3
        extra_ffff = bytearray(py_deflated)
        last = extra_ffff.rfind(struct.pack("<I", SIG_CENTRAL))
        struct.pack_into("<H", extra_ffff, last + 30, 0xFFFF)
        # Archives that readers read two ways: a ZIP64 locator counting two disks; an end
        # record whose comment runs 8 bytes past the end of the file; a second ZIP64 end
        # record between the one the locator names and the locator; an end record whose own
        # count disagrees with its ZIP64 end record's; a directory that ends 16 bytes before
        # the end record; encryption that only the local header has; Unicode path fields
        # naming other files in the two headers, or two of them in one header. And one read
        # one way: ZIP64 end records after an end record with 0xFFFF disk numbers, as 3MF
        # writers leave them.
        zip64_at = zip64_end.rfind(struct.pack("<I", SIG_ZIP64_END))
        locator_at = zip64_end.rfind(struct.pack("<I", SIG_LOCATOR))
        end_at = zip64_end.rfind(struct.pack("<I", SIG_END))
        split = bytearray(zip64_end)
        struct.pack_into("<I", split, locator_at + 16, 2)
        cut_comment = bytearray(py_comments)
        comment_at = cut_comment.rfind(struct.pack("<I", SIG_END)) + 20
        struct.pack_into("<H", cut_comment, comment_at, len(cut_comment) - comment_at - 2 + 8)
        empty_record = struct.pack("<IQHHIIQQQQ", SIG_ZIP64_END, 44, 45, 45, 0, 0, 0, 0, 0, zip64_at)
        two_zip64_ends = zip64_end[:locator_at] + empty_record + zip64_end[locator_at:]
        count_disagrees = bytearray(zip64_end)
        struct.pack_into("<HH", count_disagrees, end_at + 8, len(FILES) - 1, len(FILES) - 1)
        ffff_disks = bytearray(zip64_end)
        struct.pack_into("<HH", ffff_disks, end_at + 4, 0xFFFF, 0xFFFF)
        py_end_at = py_deflated.rfind(struct.pack("<I", SIG_END))
        early_directory = py_deflated[:py_end_at] + b"\x55" * 16 + py_deflated[py_end_at:]
        encrypted_local = bytearray(write_zip([Entry("readme.txt", FILES["readme.txt"], flags=1)]))
        struct.pack_into("<H", encrypted_local, encrypted_local.rfind(struct.pack("<I", SIG_CENTRAL)) + 8, 0)

        # Entries encrypted under flag bit 3, as zip -P writes them (12 bytes of encryption
        # header before the data), which keep the bit and a descriptor in the output; B also
        # has plain copies of the same files, which match no encrypted one.
        def encrypted_entries(level, descriptor):
            return [Entry(name, data, level=level, flags=1, descriptor=descriptor,
                          data=b"\x5a" * 12 + deflate(data, level))
                    for name, data in sorted(FILES.items())]
        encrypted_a = write_zip(encrypted_entries(0, "signed"))
        encrypted_b = write_zip(encrypted_entries(9, "unsigned") +
                                [Entry(name.upper(), data) for name, data in sorted(FILES.items())])

        def unicode_field(name, of):
            return struct.pack("<HHBI", 0x7075, 5 + len(name), 1, zlib.crc32(of)) + name

        unicode_differ = write_zip([Entry("original.txt", FILES["readme.txt"],
                                          extra=unicode_field(b"lfh.txt", b"original.txt"),
                                          central_extra=unicode_field(b"cdh.txt", b"original.txt"))])
        unicode_twice = write_zip([Entry("up.txt", FILES["readme.txt"],
                                         extra=unicode_field(b"up1.txt", b"up.txt") +
                                         unicode_field(b"up2.txt", b"up.txt"))])

        seeds = {
            "py-stored_py-deflated": seed(0, py_stored, py_deflated),
            "zip9_zip0_or": seed(OR, zip_x9, zip_x0),
            "zip0_zip9_two-names": seed(TWO_NAMES | YES, zip_x0, zip_x9),
            "zip-extra_7z9_sub-quiet": seed(SUB | QUIET, zip_extra, sevenz_9),
            "7z1_py-deflated_and-two-names": seed(AND | TWO_NAMES | YES, sevenz_1, py_deflated),
            "empty_zip9_or": seed(OR, py_empty, zip_x9),
            "zip9_empty_dash": seed(DASH, zip_x9, py_empty),
            "sfx_zip9": seed(0, sfx_bytes, zip_x9),
            "bsdtar_py-stored": seed(0, bsdtar, py_stored),
            "py-stored_bsdtar": seed(QUIET, py_stored, bsdtar),
            "upper-stored_py-deflated_two-names-ask": seed(TWO_NAMES, py_upper_stored, py_deflated),
            "py-stored_py-deflated_two-names-no": seed(TWO_NAMES | ANSWER_NO, py_stored, py_deflated),
            "py-stored_dupes_or": seed(OR, py_stored, py_dupes),
            "locals-only_7z9": seed(0, local_part(py_stored), sevenz_9),
            "locals-only_b-extends-a_or": seed(OR | B_EXTENDS_A, local_part(py_stored), local_part(zip_x9)),
            "py-deflated_same_sub": seed(SUB | B_EXTENDS_A, py_deflated),
            # Data descriptors in every form, and ZIP64 local headers.
            "bsdtar_zip-pipe_or": seed(OR, bsdtar, zip_pipe),
            "py-stream_py-stored_two-names": seed(TWO_NAMES | YES, py_stream, py_stored),
            "py-stream64_zip9": seed(0, py_stream64, zip_x9),
            "unsigned-descriptors_py-deflated_and": seed(AND, unsigned, py_deflated),
            "zip-stdin_py-dash_or": seed(OR, zip_stdin, py_dash),
            # Metadata: comments, host and attributes, extra fields; central headers in reverse
            # order and one naming another file; ZIP64 end records in an input.
            "comments_comments-b_or": seed(OR, py_comments, py_comments_b),
            "zip-extra_comments-b_two-names-or": seed(OR | TWO_NAMES | YES, zip_extra, py_comments_b),
            "reversed-directory_py-stored": seed(0, reversed_directory, py_stored),
            "renamed-central_zip-extra_or": seed(OR, renamed_central, zip_extra),
            "zip64-end_py-deflated_or": seed(OR, zip64_end, py_deflated),
            "zip64-central_py-stored_or": seed(OR, zip64_central, py_stored),
            # A stored first mimetype and a smaller copy of it in B: kept, or left out by /sub.
            "epub_epub-smaller": seed(0, epub, epub_smaller),
            "epub_epub-smaller_sub": seed(SUB, epub, epub_smaller),
            "huge_huge-smaller": seed(0, huge_a, huge_b),
            # An Android package and a zipaligned archive: entries kept stored, padding written
            # afresh, B's entries aligned too; in copies, past 65535 entries.
            "apk-aligned_apk-smaller": seed(0, apk_aligned, apk_smaller),
            "apk-aligned_apk-smaller_or-tested": seed(OR, apk_aligned, apk_smaller, TEST),
            "zipaligned_b-only-stored_or": seed(OR, zipaligned, b_only_stored),
            "zipaligned_b-only-stored_copies_or": seed(OR | QUIET, zipaligned_copies,
                                                       b_only_stored, scale(7, 0)),
            # Prefixes, gaps and unlisted local headers, as A (whose prefix an output keeps)
            # and as B; the jar marker.
            "stub-cat_py-deflated": seed(0, stub_cat, py_deflated),
            "stub-cat_py-stored_two-names": seed(TWO_NAMES | YES, stub_cat, py_stored),
            "py-stored_stub-cat_or": seed(OR, py_stored, stub_cat),
            "py-stored_sfx_or": seed(OR, py_stored, sfx_bytes),
            "stub-empty_zip9_or": seed(OR, stub_empty, zip_x9),
            "padded_zip9_or": seed(OR, padded, zip_x9),
            "py-stored_padded": seed(0, py_stored, padded),
            "unlisted_py-deflated_sub": seed(SUB, unlisted, py_deflated),
            "py-stored_unlisted_or": seed(OR, py_stored, unlisted),
            "stub-zip64_py-stored_or": seed(OR, stub_zip64, py_stored),
            "py-deflated_stub-zip64": seed(0, py_deflated, stub_zip64),
            "jar-marker_py-stored_or": seed(OR, jar_marker, py_stored),
            # Refusals.
            "count-more_py-deflated": seed(0, count_more, py_deflated),
            "py-stored_lands-on-central": seed(0, py_stored, lands_on_central),
            "py-stored_bsdtar-locals-only": seed(OR, py_stored, local_part(bsdtar)),
            "bad-descriptor_py-stored": seed(0, bytes(bad_descriptor_zip), py_stored),
            "py-deflated_stored-sizes-differ": seed(0, py_deflated, stored_sizes),
            "strong-encryption_py-stored": seed(0, strong, py_stored),
            "apk_py-deflated": seed(0, apk, py_deflated),
            "aes_py-stored": seed(0, aes, py_stored),
            "long-fields_long-fields-b_or": seed(OR, long_fields, long_fields_b),
            "duplicate-offsets_py-stored": seed(0, duplicate, py_stored),
            "py-stored_nested-local_or": seed(OR, py_stored, nested),
            "renamed-local_py-deflated_two-names": seed(TWO_NAMES | YES, renamed_local, py_deflated),
            "damaged-central-signature_py-stored": seed(0, bytes(damaged_signature), py_stored),
            "py-stored_central-extra-ffff": seed(0, py_stored, bytes(extra_ffff)),
            "split_py-deflated": seed(0, bytes(split), py_deflated),
            "py-stored_comment-past-end_or": seed(OR, py_stored, bytes(cut_comment)),
            "two-zip64-end-records_py-deflated": seed(0, two_zip64_ends, py_deflated),
            "zip64-end-count-disagrees_py-stored": seed(0, bytes(count_disagrees), py_stored),
            "py-deflated_directory-before-end": seed(0, py_deflated, early_directory),
            "encrypted-local-only_py-stored": seed(0, bytes(encrypted_local), py_stored),
            "encrypted-descriptors_encrypted-and-plain_or": seed(OR, encrypted_a, encrypted_b),
            "encrypted-descriptors_encrypted-and-plain_tested": seed(0, encrypted_a, encrypted_b,
                                                                     TEST),
            "py-stored_unicode-paths-differ_or": seed(OR, py_stored, unicode_differ),
            "unicode-path-twice_py-deflated": seed(0, unicode_twice, py_deflated),
            "zip64-end-ffff-disks_py-deflated_or": seed(OR, bytes(ffff_disks), py_deflated),
            # Outputs larger than kiv's output buffer: entries padded to 128 KiB, and many small
            # entries in 64 copies of an archive's local part or of a whole archive with
            # descriptors and metadata; and more than 65535 entries (16384 copies of five empty
            # files, locals only, and with a rebuilt directory and ZIP64 end records).
            "py-stored_py-deflated_padded": seed(0, py_stored, py_deflated, scale(0, 17)),
            "locals-only_copies_or": seed(OR | B_EXTENDS_A, local_part(py_stored),
                                          local_part(zip_x9), scale(3, 12)),
            "bsdtar_zip-pipe_copies_or": seed(OR, bsdtar, zip_pipe, scale(3, 12)),
            "empty-files_copies": seed(QUIET, local_part(py_empty_files), b"", scale(7, 0)),
            "empty-files-directory_copies_or": seed(OR | QUIET, py_empty_files, py_empty_files,
                                                    scale(7, 0)),
            # A stub in front of many entries: the rebuilt directory's offsets stay late.
            "stub-cat_copies_or": seed(OR, stub_cat, padded, scale(3, 12)),
        }
        # /t: every copy decoded; damaged copies giving way to the other one, or failing
        # the run when there is none.
        seeds.update({
            "zip9_7z-bzip2_tested": seed(0, zip_x9, sevenz_bzip2, TEST),
            "7z-lzma_zip9_or-tested": seed(OR, sevenz_lzma, zip_x9, TEST),
            "py-stored_damaged-deflated_tested": seed(0, py_stored, damaged(py_deflated), TEST),
            "damaged-deflated_py-stored_two-names-tested": seed(
                TWO_NAMES | YES, damaged(py_deflated), py_stored, TEST),
            "damaged-stored_damaged-deflated_and-tested": seed(
                AND, damaged(py_stored), damaged(py_deflated), TEST),
        })
        if jar is not None:
            seeds["jar_py-deflated_or"] = seed(OR, jar, py_deflated)
        os.makedirs(seed_dir, exist_ok=True)
        for old in os.listdir(seed_dir):
            os.remove(os.path.join(seed_dir, old))
        for name, data in seeds.items():
            with open(os.path.join(seed_dir, name), "wb") as f:
                f.write(data)
            print(f"{name}: {len(data)} bytes")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
