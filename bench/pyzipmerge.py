#!/usr/bin/env python3
"""kiv's default job done with Python's zipfile, as a benchmark peer.

Usage: pyzipmerge.py A.zip B.zip OUT.zip

For every entry of A it writes whichever stored copy is smaller: A's own, or the first of the
smallest matching entries of B when that is strictly smaller. Two entries match when their
names are equal apart from ASCII letter case and their CRC-32, DOS time and date and
uncompressed size are equal. Compressed bytes are copied verbatim; nothing is decompressed.

The output has the same layout as kiv's (fresh local headers without extra fields, a fresh
central directory, ZIP64 end records only past the classic limits), so for inputs whose local
and central headers agree the two outputs are byte for byte the same, and run.sh compares them.

How it gets there differs from kiv: zipfile reads each input's end record and central
directory (and parses every extra field there) instead of scanning local headers from offset
0; the header fields written come from the central directory; and finding each chosen entry's
data takes a seek to its local header and one more read of it, since only the local header
says how long its extra field is. Matching is one dict look-up per entry.
"""

import struct
import sys
import zipfile

COPY_BUFFER = 65536
MAX_U16 = 0xFFFF
MAX_U32 = 0xFFFFFFFF
ASCII_UPPER = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def raw_name(info):
    # zipfile decodes names; the match and the output use the stored bytes.
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def dos_time_date(info):
    year, month, day, hour, minute, second = info.date_time
    return (hour << 11 | minute << 5 | second // 2,
            (year - 1980) << 9 | month << 5 | day)


def match_key(info, name):
    return (name.translate(ASCII_UPPER), info.CRC, info.date_time, info.file_size)


def data_offset(stream, info):
    stream.seek(info.header_offset)
    header = stream.read(30)
    if len(header) != 30 or header[:4] != b"PK\x03\x04":
        sys.exit("bad local header for %s" % info.orig_filename)
    name_length, extra_length = struct.unpack_from("<HH", header, 26)
    return info.header_offset + 30 + name_length + extra_length


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with zipfile.ZipFile(argv[0]) as za, zipfile.ZipFile(argv[1]) as zb:
        a_entries = za.infolist()
        b_entries = zb.infolist()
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
        for info in a_entries:
            name = raw_name(info)
            chosen, source = info, sources[0]
            b_info = smallest.get(match_key(info, name))
            if b_info is not None and b_info.compress_size < info.compress_size:
                chosen, source = b_info, sources[1]
            name = raw_name(chosen)
            time, date = dos_time_date(chosen)
            shared = struct.pack("<HHHHHIIIH", chosen.extract_version, chosen.flag_bits,
                                 chosen.compress_type, time, date, chosen.CRC,
                                 chosen.compress_size, chosen.file_size, len(name))
            start = data_offset(source, chosen)
            out.write(b"PK\x03\x04" + shared + b"\x00\x00" + name)
            local_offset = position
            position += 30 + len(name)
            source.seek(start)
            left = chosen.compress_size
            while left > 0:
                got = source.readinto(view[:min(left, COPY_BUFFER)])
                if not got:
                    sys.exit("short read copying %s" % chosen.orig_filename)
                out.write(view[:got])
                left -= got
            position += chosen.compress_size
            central.append((shared, name, local_offset))
        directory_offset = position
        for shared, name, local_offset in central:
            zip64 = local_offset >= MAX_U32
            if zip64:
                needed = max(struct.unpack_from("<H", shared)[0], 45)
                shared = struct.pack("<H", needed) + shared[2:]
            out.write(b"PK\x01\x02" + struct.pack("<H", 20) + shared +
                      struct.pack("<HHHHI", 12 if zip64 else 0, 0, 0, 0, 0x20) +
                      struct.pack("<I", MAX_U32 if zip64 else local_offset) + name)
            position += 46 + len(name)
            if zip64:
                out.write(struct.pack("<HHQ", 1, 8, local_offset))
                position += 12
        count = len(central)
        size = position - directory_offset
        if count > MAX_U16 or size >= MAX_U32 or directory_offset >= MAX_U32:
            out.write(b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, count,
                                                   count, size, directory_offset))
            out.write(b"PK\x06\x07" + struct.pack("<IQI", 0, position, 1))
        out.write(b"PK\x05\x06" + struct.pack(
            "<HHHHIIH", 0, 0, min(count, MAX_U16), min(count, MAX_U16), min(size, MAX_U32),
            min(directory_offset, MAX_U32), 0))
    for stream in sources:
        stream.close()


if __name__ == "__main__":
    main(sys.argv[1:])
