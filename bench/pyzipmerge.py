#!/usr/bin/env python3
"""kiv's default job done with Python's zipfile, as a benchmark peer.

Usage: pyzipmerge.py A.zip B.zip OUT.zip

For every entry of A it writes whichever stored copy is smaller: A's own, or the first of the
smallest matching entries of B when that is strictly smaller (but a stored "mimetype" first
entry of A stays A's, as kiv keeps it). Two entries match when their names are equal apart
from ASCII letter case and their CRC-32, DOS time and date and uncompressed size are equal.
Compressed bytes are copied verbatim; nothing is decompressed.

The output has the same layout as kiv's, so for inputs whose local and central headers agree
on the fields they share the two outputs are byte for byte the same, and the benchmark
compares them on every set. Each entry has a fresh local header with the chosen copy's
fields and real sizes (flag bit 3 cleared: no data descriptors), and, of A's file, the
metadata extra fields (times, owners, Unicode names; ids 0x5455, 0x7875, 0x7855, 0x5855,
0x000a, 0x7075, 0x6375) of its local header in the local header and of its central header in
the central header, its version made by (the version raised to the copy's version needed
where that is higher), internal and external attributes and comment; the end record carries
A's archive comment, with ZIP64 end records only past the classic limits. Entries of 4 GiB
and more (ZIP64 sizes in the local header) are not handled.

How it gets there differs from kiv: zipfile reads each input's end record and central
directory (and parses every extra field there) instead of scanning local headers from offset
0; the header fields written come from the central directory; and every entry of A takes a
seek to its local header and one more read of it, for its metadata fields and its data's
offset, as does each copy taken from B. Matching is one dict look-up per entry.
"""

import struct
import sys
import zipfile

COPY_BUFFER = 65536
MAX_U16 = 0xFFFF
MAX_U32 = 0xFFFFFFFF
VERSION_ZIP64 = 45
ASCII_UPPER = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")
METADATA_IDS = frozenset((0x5455, 0x7875, 0x7855, 0x5855, 0x000A, 0x7075, 0x6375))


def raw_name(info):
    # zipfile decodes names; the match and the output use the stored bytes.
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def dos_time_date(info):
    year, month, day, hour, minute, second = info.date_time
    return (hour << 11 | minute << 5 | second // 2,
            (year - 1980) << 9 | month << 5 | day)


def match_key(info, name):
    return (name.translate(ASCII_UPPER), info.CRC, info.date_time, info.file_size,
            info.flag_bits & 0x1)


def metadata_fields(area):
    """The metadata fields of an extra field area, whole and in their order; none from an
    area whose fields do not end within it."""
    kept = []
    at = 0
    while at < len(area):
        if len(area) - at < 4:
            return b""
        field_id, size = struct.unpack_from("<HH", area, at)
        if size > len(area) - at - 4:
            return b""
        if field_id in METADATA_IDS:
            kept.append(area[at:at + 4 + size])
        at += 4 + size
    return b"".join(kept)


def local_header(stream, info):
    """The offset of an entry's data and its local header's extra field area."""
    stream.seek(info.header_offset)
    header = stream.read(30)
    if len(header) != 30 or header[:4] != b"PK\x03\x04":
        sys.exit("bad local header for %s" % info.orig_filename)
    name_length, extra_length = struct.unpack_from("<HH", header, 26)
    extra = stream.read(name_length + extra_length)[name_length:]
    return info.header_offset + 30 + name_length + extra_length, extra


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with zipfile.ZipFile(argv[0]) as za, zipfile.ZipFile(argv[1]) as zb:
        a_entries = za.infolist()
        b_entries = zb.infolist()
        archive_comment = za.comment
    smallest = {}
    for info in b_entries:
        key = match_key(info, raw_name(info))
        best = smallest.get(key)
        if best is None or info.compress_size < best.compress_size:
            smallest[key] = info
    sources = [open(argv[0], "rb"), open(argv[1], "rb")]
    buffer = bytearray(COPY_BUFFER)
    view = memoryview(buffer)
    central = []
    with open(argv[2], "wb") as out:
        position = 0
        for index, info in enumerate(a_entries):
            name = raw_name(info)
            chosen, source = info, sources[0]
            start, a_extra = local_header(sources[0], info)
            b_info = smallest.get(match_key(info, name))
            if (b_info is not None and b_info.compress_size < info.compress_size and
                    not (index == 0 and name == b"mimetype" and info.compress_type == 0)):
                chosen, source = b_info, sources[1]
                start, _ = local_header(source, chosen)
            if chosen.compress_size >= MAX_U32 or chosen.file_size >= MAX_U32:
                sys.exit("%s: entries of 4 GiB and more are not handled" % chosen.orig_filename)
            name = raw_name(chosen)
            time, date = dos_time_date(chosen)
            # Version needed through name length, as both headers carry them.
            # Bit 3 stays, with a descriptor, only on an encrypted entry: its password check
            # depends on the bit.
            descriptor = chosen.flag_bits & 0x9 == 0x9
            flags = chosen.flag_bits if descriptor else chosen.flag_bits & ~0x8
            shared = struct.pack("<HHHHHIIIH", chosen.extract_version, flags,
                                 chosen.compress_type, time, date, chosen.CRC,
                                 chosen.compress_size, chosen.file_size, len(name))
            local_fields = metadata_fields(a_extra)
            out.write(b"PK\x03\x04" + shared + struct.pack("<H", len(local_fields)) + name +
                      local_fields)
            local_offset = position
            position += 30 + len(name) + len(local_fields)
            source.seek(start)
            left = chosen.compress_size
            while left > 0:
                got = source.readinto(view[:min(left, COPY_BUFFER)])
                if not got:
                    sys.exit("short read copying %s" % chosen.orig_filename)
                out.write(view[:got])
                left -= got
            position += chosen.compress_size
            if descriptor:
                out.write(struct.pack("<IIII", 0x08074b50, chosen.CRC, chosen.compress_size,
                                      chosen.file_size))
                position += 16
            central.append((shared, name, local_offset, info))
        directory_offset = position
        for shared, name, local_offset, info in central:
            zip64 = local_offset >= MAX_U32
            needed = struct.unpack_from("<H", shared)[0]
            if zip64:
                needed = max(needed, VERSION_ZIP64)
                shared = struct.pack("<H", needed) + shared[2:]
            zip64_field = struct.pack("<HHQ", 1, 8, local_offset) if zip64 else b""
            fields = metadata_fields(info.extra)
            if len(zip64_field) + len(fields) > MAX_U16:
                fields = b""
            made_by = info.create_system << 8 | max(info.create_version, min(needed, 0xFF))
            out.write(b"PK\x01\x02" + struct.pack("<H", made_by) + shared +
                      struct.pack("<HHHHI", len(zip64_field) + len(fields), len(info.comment), 0,
                                  info.internal_attr, info.external_attr) +
                      struct.pack("<I", MAX_U32 if zip64 else local_offset) + name +
                      zip64_field + fields + info.comment)
            position += 46 + len(name) + len(zip64_field) + len(fields) + len(info.comment)
        count = len(central)
        size = position - directory_offset
        if count > MAX_U16 or size >= MAX_U32 or directory_offset >= MAX_U32:
            out.write(b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, count,
                                                   count, size, directory_offset))
            out.write(b"PK\x06\x07" + struct.pack("<IQI", 0, position, 1))
        out.write(b"PK\x05\x06" + struct.pack(
            "<HHHHIIH", 0, 0, min(count, MAX_U16), min(count, MAX_U16), min(size, MAX_U32),
            min(directory_offset, MAX_U32), len(archive_comment)) + archive_comment)
    for stream in sources:
        stream.close()


if __name__ == "__main__":
    main(sys.argv[1:])
