#!/usr/bin/python3
"""make-kernel.py CODE OUTPUT SIZE [FILLER...]: builds a test kernel file.

Writes the kernel code followed by the first SIZE - len(CODE) bytes of the
concatenated FILLER files, so the file is exactly SIZE bytes, then stores the
size and the checksum in the kernel header (the words after the "QVKN" mark):
sum a adds every 32-bit little-endian word of the file but the two checksum
words, sum b adds the running value of sum a after each of those words.
"""
import struct
import sys

MARK = b"QVKN"


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: make-kernel.py CODE OUTPUT SIZE [FILLER...]")
    code = open(sys.argv[1], "rb").read()
    size = int(sys.argv[3], 0)
    if size % 4 or size < len(code):
        sys.exit(f"make-kernel.py: size {size} is below the code size or not a multiple of 4")
    filler = bytearray()
    for name in sys.argv[4:]:
        if len(code) + len(filler) >= size:
            break
        filler += open(name, "rb").read()
    image = bytearray(code + filler[: size - len(code)])
    if len(image) != size:
        sys.exit(f"make-kernel.py: the filler files give only {len(image)} of {size} bytes")

    header = code.find(MARK)
    if header < 0 or header % 4:
        sys.exit("make-kernel.py: no kernel header in the code")
    struct.pack_into("<I", image, header + 4, size)
    sums = header + 8
    words = struct.unpack(f"<{size // 4}I", image)
    a = b = 0
    for i, w in enumerate(words):
        if i * 4 in (sums, sums + 4):
            continue
        a = (a + w) & 0xFFFFFFFF
        b = (b + a) & 0xFFFFFFFF
    struct.pack_into("<II", image, sums, a, b)
    open(sys.argv[2], "wb").write(image)


if __name__ == "__main__":
    main()
