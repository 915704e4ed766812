#!/usr/bin/env python3
"""Writes a stand-in kernel of a given size and its XZ streams.

usage: make_streams.py SIZE OUTDIR

OUTDIR/kernel.bin   SIZE bytes: text, a table and ARM branch-with-link words,
                    so that both the branch-conversion filter and LZMA2 have
                    something to do
OUTDIR/kernel.xz    as the image carries it: ARM filter, LZMA2, CRC32 check
OUTDIR/kernel-crc64.xz  the same with the CRC64 check
"""
import struct
import subprocess
import sys


def kernel(size):
    out = bytearray()
    i = 0
    while len(out) < size:
        out += b"Quorvel test kernel line %06d: the quick brown fox\n" % i
        out += struct.pack("<4I", i, i * 2654435761 & 0xFFFFFFFF, 0xE12FFF1E, 0xE92D4010)
        # BL with a target that depends on the position, as in real code
        out += struct.pack("<I", 0xEB000000 | ((0x1234 - len(out) // 4) & 0xFFFFFF))
        i += 1
    return bytes(out[:size])


def main():
    size, outdir = int(sys.argv[1]), sys.argv[2]
    data = kernel(size)
    with open(f"{outdir}/kernel.bin", "wb") as f:
        f.write(data)
    for name, check in (("kernel.xz", "crc32"), ("kernel-crc64.xz", "crc64")):
        stream = subprocess.run(["xz", "--format=xz", f"--check={check}", "--arm",
                                 "--lzma2=preset=6,dict=1MiB", "--stdout"],
                                input=data, check=True, capture_output=True).stdout
        with open(f"{outdir}/{name}", "wb") as f:
            f.write(stream)


if __name__ == "__main__":
    main()
