#!/usr/bin/env python3
"""Fails when a target object reaches a GOT, .data or .bss, or carries .data
or .bss bytes. Arguments: readelf, then object files or directories of them
(*.obj inside)."""
import pathlib
import re
import subprocess
import sys

GOT_RELOCATIONS = re.compile(r"R_ARM_(GOT\w*|BASE_PREL)")
WRITABLE = re.compile(r"\.(data|bss)(\.|$)")


def objects(paths):
    for path in map(pathlib.Path, paths):
        if path.is_dir():
            found = sorted(path.glob("*.obj"))
            if not found:
                sys.exit(f"{path}: no objects (is the target build done?)")
            yield from found
        elif path.is_file():
            yield path
        else:
            sys.exit(f"{path}: missing (is the target build done?)")


def readelf(tool, *args):
    return subprocess.run([tool, "-W", *args], check=True, capture_output=True, text=True).stdout


def faults(tool, obj):
    for line in readelf(tool, "-S", str(obj)).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m and WRITABLE.match(m.group(1)) and int(m.group(2), 16) != 0:
            yield f"section {m.group(1)} of {int(m.group(2), 16)} bytes"
    for line in readelf(tool, "-r", str(obj)).splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2].startswith("R_ARM_"):
            target = fields[4] if len(fields) > 4 else ""
            if GOT_RELOCATIONS.match(fields[2]):
                yield f"relocation {fields[2]} {target}"
            elif WRITABLE.match(target):
                yield f"reference to {target}"
    if "_GLOBAL_OFFSET_TABLE_" in readelf(tool, "-s", str(obj)):
        yield "symbol _GLOBAL_OFFSET_TABLE_"


def main():
    tool, paths = sys.argv[1], sys.argv[2:]
    bad = 0
    for obj in objects(paths):
        for fault in faults(tool, obj):
            print(f"{obj.name}: {fault}")
            bad += 1
    sys.exit(1 if bad else 0)


main()
