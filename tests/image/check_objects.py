#!/usr/bin/env python3
"""check_objects.py READELF MODE PATHS...: fails when a target object could not
run where and when its code runs. PATHS are object files or directories of
them (*.obj inside).

  boot-road  code that runs before the GOT fix-up and the BSS clear: no GOT
             at all (no entry, no offset from its base), no reference to
             .data or .bss, and no .data or .bss bytes of its own.
  uefi-stub  the UEFI stub, which runs where the firmware loaded it and
             before the GOT fix-up: its globals only relative to the place
             or to the GOT's base, never through a GOT entry; no absolute
             relocation (a pointer in initialised data, an absolute address
             in code); no BSS bytes.
  no-got     shared code that the stub calls: no GOT entry.
"""
import pathlib
import re
import subprocess
import sys

GOT_ANY = re.compile(r"R_ARM_(GOT\w*|BASE_PREL)$")
GOT_ENTRY = re.compile(r"R_ARM_(GOT32|GOT_BREL|GOT_PREL|GOT_ABS|GOT_BREL12|TLS\w*)$")
ABSOLUTE = re.compile(r"R_ARM_(ABS32|ABS16|ABS12|ABS8|TARGET1|TARGET2|MOVW_ABS_NC|MOVT_ABS|"
                      r"THM_MOVW_ABS_NC|THM_MOVT_ABS|ABS32_NOI)$")
WRITABLE = re.compile(r"\.(data|bss)(\.|$)")
BSS = re.compile(r"\.bss(\.|$)")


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


def sections_with_bytes(tool, obj, pattern):
    for line in readelf(tool, "-S", str(obj)).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m and pattern.match(m.group(1)) and int(m.group(2), 16) != 0:
            yield f"section {m.group(1)} of {int(m.group(2), 16)} bytes"


def relocations(tool, obj):
    for line in readelf(tool, "-r", str(obj)).splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2].startswith("R_ARM_"):
            yield fields[2], (fields[4] if len(fields) > 4 else "")


def boot_road_faults(tool, obj):
    yield from sections_with_bytes(tool, obj, WRITABLE)
    for kind, target in relocations(tool, obj):
        if GOT_ANY.match(kind):
            yield f"relocation {kind} {target}"
        elif WRITABLE.match(target):
            yield f"reference to {target}"
    if "_GLOBAL_OFFSET_TABLE_" in readelf(tool, "-s", str(obj)):
        yield "symbol _GLOBAL_OFFSET_TABLE_"


def uefi_stub_faults(tool, obj):
    yield from sections_with_bytes(tool, obj, BSS)
    for kind, target in relocations(tool, obj):
        if GOT_ENTRY.match(kind) or ABSOLUTE.match(kind):
            yield f"relocation {kind} {target}"


def no_got_faults(tool, obj):
    for kind, target in relocations(tool, obj):
        if GOT_ENTRY.match(kind):
            yield f"relocation {kind} {target}"


MODES = {"boot-road": boot_road_faults, "uefi-stub": uefi_stub_faults, "no-got": no_got_faults}


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in MODES:
        sys.exit(__doc__)
    tool, check, paths = sys.argv[1], MODES[sys.argv[2]], sys.argv[3:]
    bad = 0
    for obj in objects(paths):
        for fault in check(tool, obj):
            print(f"{obj.name}: {fault}")
            bad += 1
    sys.exit(1 if bad else 0)


main()
