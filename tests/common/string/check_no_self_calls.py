#!/usr/bin/env python3
"""Fails when a string routine of the target object calls one of the routines
that the object itself defines (memcpy, memset, memmove, ... or itself)."""
import re
import subprocess
import sys

ROUTINES = {"memcpy", "memmove", "memset", "memcmp", "memchr", "strlen",
            "strnlen", "strcmp", "strncmp", "strrchr", "strstr"}
CALL_RELOCATIONS = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PLT32", "R_ARM_THM_CALL",
                    "R_ARM_THM_JUMP24"}


def main():
    readelf, obj = sys.argv[1], sys.argv[2]
    symbols = subprocess.run([readelf, "-sW", obj], check=True, capture_output=True,
                             text=True).stdout
    defined = {f[7] for f in (l.split() for l in symbols.splitlines())
               if len(f) == 8 and f[3] == "FUNC" and f[6] != "UND"}
    missing = ROUTINES - defined
    if missing:
        sys.exit(f"{obj} does not define {sorted(missing)}")

    relocations = subprocess.run([readelf, "-rW", obj], check=True, capture_output=True,
                                 text=True).stdout
    section = None
    bad = []
    for line in relocations.splitlines():
        m = re.match(r"Relocation section '\.rel\.text\.(\S+)'", line)
        if m:
            section = m.group(1)
            continue
        f = line.split()
        if len(f) >= 5 and f[2] in CALL_RELOCATIONS and f[4] in ROUTINES:
            bad.append(f"{section}: {f[2]} {f[4]}")
    if bad:
        sys.exit("calls to the string routines from inside them:\n  " + "\n  ".join(bad))
    print(f"{len(ROUTINES)} routines, no calls among them")


if __name__ == "__main__":
    main()
