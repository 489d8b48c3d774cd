#!/usr/bin/env python3
"""Makes the fuzz seeds in fuzz/seeds/ from small archives written by real ZIP tools.

Each seed is one fuzz case: a switch byte, a scale byte, A's length (16-bit little-endian), A,
then B (see fuzz_case.h). The archives hold the same few small files, all dated 2024-01-01 12:00:00, so
that the copies of one tool match those of another. Needs zip, 7z and bsdtar on PATH.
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

STAMP = (2024, 1, 1, 12, 0, 0)
FILES = {
    "readme.txt": b"kiv fuzz seed\n" * 6,
    "docs/notes.md": b"# notes\n\n" + b"- a line of notes\n" * 8,
    "data.bin": bytes(range(64)),
}

# Switch bits, as in fuzz_case.h.
OR, AND, SUB, QUIET, TWO_NAMES, B_EXTENDS_A, DASH, YES, ANSWER_NO = (
    1, 2, 3, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80)


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, TZ="UTC"))


def python_zip(files, method, level=None, duplicate=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = method
            z.writestr(info, data, compresslevel=level)
        if duplicate:
            import warnings
            warnings.simplefilter("ignore")
            for level2 in (1, 9):
                info = zipfile.ZipInfo(duplicate, STAMP)
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, files[duplicate], compresslevel=level2)
    return buf.getvalue()


def tool_zip(tree, out, *cmd):
    path = os.path.join(tree, "..", out)
    run(*cmd, path, *sorted(FILES), cwd=tree)
    with open(path, "rb") as f:
        return f.read()


def local_part(archive):
    """The archive cut where its central directory begins: local entries only."""
    offset = struct.unpack_from("<I", archive, len(archive) - 6)[0]
    return archive[:offset]


def seed(switches, a, b=b"", scale_byte=0):
    assert len(a) < 65536
    return bytes([switches, scale_byte]) + struct.pack("<H", len(a)) + a + b


def scale(copies_log4, pad_log2):
    """The scale byte: 4^copies_log4 copies of the entries, each padded by 2^pad_log2 bytes."""
    return copies_log4 | ((pad_log2 - 11 if pad_log2 else 0) << 3)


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
        stamp = 1704110400  # 2024-01-01 12:00:00 UTC
        for name in FILES:
            os.utime(os.path.join(tree, name), (stamp, stamp))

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
        bsdtar = tool_zip(tree, "bt.zip", "bsdtar", "--format", "zip", "-cf")
        # A self-extracting style archive: a stub in front, offsets adjusted by zip -A.
        sfx = os.path.join(work, "sfx.zip")
        with open(sfx, "wb") as f:
            f.write(b"#!/bin/sh\necho stub\nexit 0\n" + zip_x9)
        run("zip", "-q", "-A", sfx, cwd=work)
        with open(sfx, "rb") as f:
            sfx_bytes = f.read()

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
            # Outputs larger than kiv's output buffer: entries padded to 128 KiB, and many small
            # entries in 64 copies of an archive's local part; and more than 65535 entries
            # (16384 copies of five empty files).
            "py-stored_py-deflated_padded": seed(0, py_stored, py_deflated, scale(0, 17)),
            "locals-only_copies_or": seed(OR | B_EXTENDS_A, local_part(py_stored),
                                          local_part(zip_x9), scale(3, 12)),
            "empty-files_copies": seed(QUIET, local_part(py_empty_files), b"", scale(7, 0)),
        }
        os.makedirs(seed_dir, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(seed_dir, name), "wb") as f:
                f.write(data)
            print(f"{name}: {len(data)} bytes")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
