#!/usr/bin/env python3
"""Re-packs A with the smaller copies of B into OUT through the kiv library's C interface,
loaded with ctypes, and prints the decision for each file:

    repack.py LIBKIV.so A.zip B.zip OUT.zip
"""

import ctypes
import sys

DECISIONS = ["only A", "A better", "tied", "B better", "kept stored", "only B",
             "eliminated (/sub)", "eliminated (/and)", "B's copy damaged", "A's copy damaged"]
COPIES = ["-", "A", "B"]
KIV_OVERWRITE_ALWAYS = 1


class Entry(ctypes.Structure):
    _fields_ = [("name", ctypes.POINTER(ctypes.c_char)), ("name_length", ctypes.c_size_t),
                ("decision", ctypes.c_int), ("copy", ctypes.c_int),
                ("has_a", ctypes.c_int), ("has_b", ctypes.c_int),
                ("a_size", ctypes.c_uint64), ("b_size", ctypes.c_uint64),
                ("untested", ctypes.c_int)]


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    kiv = ctypes.CDLL(argv[1])
    kiv.kiv_run_new.restype = ctypes.c_void_p
    kiv.kiv_run_free.argtypes = [ctypes.c_void_p]
    kiv.kiv_run_set_overwrite.argtypes = [ctypes.c_void_p, ctypes.c_int]
    kiv.kiv_run_repack.argtypes = [ctypes.c_void_p] + [ctypes.c_char_p] * 3
    kiv.kiv_run_message.argtypes = [ctypes.c_void_p]
    kiv.kiv_run_message.restype = ctypes.c_char_p
    kiv.kiv_run_entry_count.argtypes = [ctypes.c_void_p]
    kiv.kiv_run_entry_count.restype = ctypes.c_size_t
    kiv.kiv_run_entry.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(Entry)]
    kiv.kiv_run_saved.argtypes = [ctypes.c_void_p]
    kiv.kiv_run_saved.restype = ctypes.c_int64
    kiv.kiv_version_string.restype = ctypes.c_char_p

    run = kiv.kiv_run_new()
    if not run:
        print("out of memory", file=sys.stderr)
        return 1
    try:
        kiv.kiv_run_set_overwrite(run, KIV_OVERWRITE_ALWAYS)
        status = kiv.kiv_run_repack(run, *(os_path.encode() for os_path in argv[2:5]))
        if status != 0:
            sys.stderr.write(kiv.kiv_run_message(run).decode(errors="replace"))
            return 1
        for index in range(kiv.kiv_run_entry_count(run)):
            entry = Entry()
            kiv.kiv_run_entry(run, index, ctypes.byref(entry))
            name = ctypes.string_at(entry.name, entry.name_length).decode(errors="replace")
            print(f"{name}\t{DECISIONS[entry.decision]}\t{COPIES[entry.copy]}")
        print(f"saved {kiv.kiv_run_saved(run)} bytes "
              f"(kiv {kiv.kiv_version_string().decode()})")
    finally:
        kiv.kiv_run_free(run)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
