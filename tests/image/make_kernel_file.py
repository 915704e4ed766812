#!/usr/bin/python3
"""make_kernel_file.py KIND PATH: writes one of the odd kernel files that the
image checks pack: empty, onebyte, or random (incompressible, of an odd size,
so the trailer lands at an odd offset; seeded, so builds repeat)."""
import random
import sys

kind, path = sys.argv[1], sys.argv[2]
data = {"empty": b"", "onebyte": b"Q", "random": random.Random(7).randbytes(300007)}[kind]
with open(path, "wb") as f:
    f.write(data)
