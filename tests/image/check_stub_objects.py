#!/usr/bin/env python3
"""check_stub_objects.py READELF STUB_DIR [SHARED...]: fails when an object of
the UEFI stub could not run where the firmware loaded it, before the GOT is
fixed up.

The stub's objects (every *.obj in STUB_DIR) may reach their own globals only
relative to the place or to the GOT's base, never through a GOT entry, and may
carry no absolute relocation (a pointer in initialised data, an absolute
address in code) and no BSS bytes. The shared objects that the stub calls
(SHARED: object files or directories of them) may not reach a GOT entry
either."""
import pathlib
import re
import subprocess
import sys

GOT_ENTRY = re.compile(r"R_ARM_(GOT32|GOT_BREL|GOT_PREL|GOT_ABS|GOT_BREL12|TLS\w*)$")
ABSOLUTE = re.compile(r"R_ARM_(ABS32|ABS16|ABS12|ABS8|TARGET1|TARGET2|MOVW_ABS_NC|MOVT_ABS|"
                      r"THM_MOVW_ABS_NC|THM_MOVT_ABS|ABS32_NOI)$")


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


def relocations(tool, obj):
    for line in readelf(tool, "-r", str(obj)).splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2].startswith("R_ARM_"):
            yield fields[2], (fields[4] if len(fields) > 4 else "")


def stub_faults(tool, obj):
    for line in readelf(tool, "-S", str(obj)).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m and re.match(r"\.bss(\.|$)", m.group(1)) and int(m.group(2), 16) != 0:
            yield f"section {m.group(1)} of {int(m.group(2), 16)} bytes"
    for kind, target in relocations(tool, obj):
        if GOT_ENTRY.match(kind) or ABSOLUTE.match(kind):
            yield f"relocation {kind} {target}"


def shared_faults(tool, obj):
    for kind, target in relocations(tool, obj):
        if GOT_ENTRY.match(kind):
            yield f"relocation {kind} {target}"


def main():
    tool, stub, shared = sys.argv[1], sys.argv[2], sys.argv[3:]
    bad = 0
    for check, paths in ((stub_faults, [stub]), (shared_faults, shared)):
        for obj in objects(paths):
            for fault in check(tool, obj):
                print(f"{obj.name}: {fault}")
                bad += 1
    sys.exit(1 if bad else 0)


main()
