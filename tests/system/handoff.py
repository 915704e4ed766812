"""What the kernel received on the UEFI road, read from a memory dump that the
test kernel wrote (tests/kernel/kernel.S, dump_memory): the devicetree at r2,
its /chosen properties, the final memory map they point at, and the
configuration tables that the stub published, found through the system table.

As a command, handoff.py DUMP BASE R2 [--bootargs TEXT] [--novamap]
[--mode HEX] prints what it read from the dump file DUMP (RAM from the
address BASE) for the devicetree at R2, then the faults; exit status 1 when
there are any.

check(dump, base, r2, expect) returns a list of faults (empty when all is
well) and the facts it read. dump is any buffer that can be sliced (bytes, an
mmap of the dump file); base is the address of its first byte. expect holds:
  bootargs      the load options the kernel must find; "" for none: then
                /chosen must have no "bootargs" (the firmware's tree has
                none); absent or None: not checked
  novamap       True when the runtime regions keep their physical addresses
  initrd        None, or the bytes the initrd range must hold
  mode          absent, or the processor mode (CPSR bits 4..0) in which the
                firmware ran the stub; the processor-mode table must record it
                at entry and at the hand-over

Whatever expect holds, the processor-mode table must show the same control
register value at the hand-over as at entry: the stub leaves the MMU and the
caches as the firmware ran them (the boot image turns them off).
"""
import argparse
import mmap
import struct
import sys

FDT_MAGIC = 0xD00DFEED
FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9
FDT_HEADER_SIZE = 40
EFI_MEMORY_RUNTIME = 1 << 63
PSR_MODE_MASK = 0x1F
RUNTIME_VIRTUAL_BASE = 0x20000000
SYSTEM_TABLE_SIGNATURE = 0x5453595320494249
CPU_MODE_TABLE_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
MEMRESERVE_TABLE_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
PLACEHOLDER_PROPERTIES = ("quorvel,uefi-mmap-start", "quorvel,uefi-mmap-size",
                          "quorvel,uefi-mmap-desc-size", "quorvel,uefi-mmap-desc-ver")


def guid_text(raw):
    d1, d2, d3 = struct.unpack_from("<IHH", raw)
    d4 = raw[8:16]
    return f"{d1:08x}-{d2:04x}-{d3:04x}-{d4[:2].hex()}-{d4[2:].hex()}"


def parse_fdt(blob):
    """The tree as {path: {property: bytes}}, and the reservation entries."""
    magic, total, off_struct, off_strings, off_rsv, version = struct.unpack_from(">6I", blob)
    if magic != FDT_MAGIC:
        raise ValueError(f"no devicetree magic: {magic:#x}")
    size_strings, size_struct = struct.unpack_from(">2I", blob, 32)
    rsv = []
    pos = off_rsv
    while True:
        address, size = struct.unpack_from(">QQ", blob, pos)
        pos += 16
        if address == 0 and size == 0:
            break
        rsv.append((address, size))
    nodes, stack = {}, []
    pos = off_struct
    while True:
        token, = struct.unpack_from(">I", blob, pos)
        pos += 4
        if token == FDT_BEGIN_NODE:
            end = blob.index(b"\0", pos)
            name = blob[pos:end].decode()
            pos = (end + 4) & ~3
            stack.append(name)
            path = "/" + "/".join(stack[1:])
            nodes[path] = {}
        elif token == FDT_END_NODE:
            stack.pop()
        elif token == FDT_PROP:
            length, name_off = struct.unpack_from(">2I", blob, pos)
            pos += 8
            name_end = blob.index(b"\0", off_strings + name_off)
            name = blob[off_strings + name_off:name_end].decode()
            nodes["/" + "/".join(stack[1:])][name] = bytes(blob[pos:pos + length])
            pos = (pos + length + 3) & ~3
        elif token == FDT_NOP:
            continue
        elif token == FDT_END:
            break
        else:
            raise ValueError(f"bad structure token {token:#x}")
    return {"totalsize": total, "version": version, "rsv": rsv, "nodes": nodes,
            "size_struct": size_struct, "size_strings": size_strings}


def descriptors(dump, base, start, size, desc_size):
    out = []
    for offset in range(0, size - size % desc_size, desc_size):
        t, phys, virt, pages, attr = struct.unpack_from("<I4xQQQQ", dump, start - base + offset)
        out.append({"type": t, "phys": phys, "virt": virt, "pages": pages, "attr": attr})
    return out


def expected_virtual(runtime):
    """VirtualStart of each runtime descriptor as the stub assigns them."""
    base, out = RUNTIME_VIRTUAL_BASE, []
    for d in runtime:
        size = d["phys"] + d["pages"] * 4096 - (d["phys"] & ~0xFFFF)
        align = 0x200000 if size >= 0x200000 and d["phys"] % 0x200000 == 0 else 0x10000
        base = ((base - 1) | (align - 1)) + 1
        out.append(base + (d["phys"] & 0xFFFF))
        base += size
    return out


def to_physical(address, runtime):
    for d in runtime:
        if d["virt"] <= address < d["virt"] + d["pages"] * 4096:
            return d["phys"] + address - d["virt"]
    return address


def check(dump, base, r2, expect):
    faults, facts = [], {}

    def word(address, fmt="<I"):
        return struct.unpack_from(fmt, dump, address - base)

    if not base <= r2 <= base + len(dump) - FDT_HEADER_SIZE:
        return [f"r2 {r2:#x} outside the dump"], facts
    total, = struct.unpack_from(">I", dump, r2 - base + 4)
    tree = parse_fdt(dump[r2 - base:r2 - base + total])
    facts["tree"] = tree
    if tree["rsv"]:
        faults.append(f"memory reservations left: {tree['rsv']}")
    chosen = tree["nodes"].get("/chosen")
    if chosen is None:
        return faults + ["no /chosen"], facts
    bootargs = chosen.get("bootargs")
    if expect.get("bootargs"):
        if bootargs != expect["bootargs"].encode() + b"\0":
            faults.append(f"bootargs {bootargs!r}, not {expect['bootargs']!r}")
    elif expect.get("bootargs") == "" and bootargs is not None:
        faults.append(f"bootargs {bootargs!r} without load options")
    if not any(path == "/memory" or path.startswith("/memory@") for path in tree["nodes"]):
        faults.append("the firmware's memory node is gone")
    for name in PLACEHOLDER_PROPERTIES + ("quorvel,uefi-system-table",):
        value = chosen.get(name)
        if value is None:
            faults.append(f"/chosen has no {name}")
        elif value == b"\xff" * len(value):
            faults.append(f"{name} still holds its placeholder")
    if faults:
        return faults, facts

    st, = struct.unpack(">Q", chosen["quorvel,uefi-system-table"])
    mmap_start, = struct.unpack(">Q", chosen["quorvel,uefi-mmap-start"])
    mmap_size, desc_size, desc_ver = (struct.unpack(">I", chosen[n])[0]
                                      for n in PLACEHOLDER_PROPERTIES[1:])
    facts.update(system_table=st, mmap_start=mmap_start, mmap_size=mmap_size,
                 desc_size=desc_size, desc_ver=desc_ver)
    if desc_size < 40 or desc_ver != 1 or mmap_size == 0 or mmap_size % desc_size:
        return faults + [f"memory map geometry size={mmap_size} desc={desc_size} ver={desc_ver}"], facts
    mmap = descriptors(dump, base, mmap_start, mmap_size, desc_size)
    facts["mmap"] = mmap
    for d in mmap:
        if d["type"] > 15 or d["pages"] == 0 or d["phys"] % 4096:
            faults.append(f"implausible descriptor {d}")
    runtime = [d for d in mmap if d["attr"] & EFI_MEMORY_RUNTIME]
    if not runtime:
        faults.append("no runtime descriptor in the final map")
    wanted = ([d["phys"] for d in runtime] if expect.get("novamap")
              else expected_virtual(runtime))
    for d, v in zip(runtime, wanted):
        if d["virt"] != v:
            faults.append(f"runtime region {d['phys']:#x}: VirtualStart {d['virt']:#x}, not {v:#x}")

    signature, = word(st, "<Q")
    if signature != SYSTEM_TABLE_SIGNATURE:
        return faults + [f"no system table at {st:#x}"], facts
    count, tables = word(st + 64, "<II")
    tables = to_physical(tables, runtime)
    found = {}
    for i in range(count):
        raw = dump[tables - base + 20 * i: tables - base + 20 * i + 16]
        found[guid_text(raw)], = word(tables + 20 * i + 16)
    facts["config_tables"] = found
    record = found.get(CPU_MODE_TABLE_GUID)
    if record is None:
        faults.append("no processor-mode table")
    else:
        entry_cpsr, entry_control, exit_cpsr, exit_control = word(record, "<4I")
        facts["cpu_mode"] = (entry_cpsr, entry_control, exit_cpsr, exit_control)
        mode = expect.get("mode")
        for when, cpsr in (("entry", entry_cpsr), ("the hand-over", exit_cpsr)):
            if mode is not None and cpsr & PSR_MODE_MASK != mode:
                faults.append(f"processor-mode table: CPSR {cpsr:#010x} at {when}, "
                              f"not in mode {mode:#x}")
        if exit_control != entry_control:
            faults.append(f"processor-mode table: control register {entry_control:#010x} at entry, "
                          f"{exit_control:#010x} at the hand-over")
    head = found.get(MEMRESERVE_TABLE_GUID)
    if head is None:
        faults.append("no memory-reservation table")
    elif word(head, "<IIQ") != (0, 0, 0):
        faults.append(f"memory-reservation head not empty: {word(head, '<IIQ')}")

    initrd = expect.get("initrd")
    start = chosen.get("quorvel,initrd-start")
    end = chosen.get("quorvel,initrd-end")
    if initrd is None:
        if start is not None or end is not None:
            faults.append("initrd properties without an initrd")
    elif start is None or end is None:
        faults.append("no initrd properties")
    else:
        s, = struct.unpack(">Q", start)
        e, = struct.unpack(">Q", end)
        facts["initrd"] = (s, e)
        if dump[s - base:e - base] != initrd:
            faults.append(f"initrd at {s:#x}-{e:#x} does not hold the file")
    return faults, facts


def summary(facts):
    """Lines that tell what the kernel was handed."""
    lines = []
    chosen = facts.get("tree", {}).get("nodes", {}).get("/chosen", {})
    if "tree" in facts:
        bootargs = chosen.get("bootargs")
        lines.append(("bootargs", "(none)" if bootargs is None
                      else bootargs.rstrip(b"\0").decode(errors="replace")))
        memory = sorted(p for p in facts["tree"]["nodes"] if p == "/memory" or p.startswith("/memory@"))
        lines.append(("memory nodes", " ".join(memory) or "(none)"))
    if "mmap" in facts:
        runtime = [d for d in facts["mmap"] if d["attr"] & EFI_MEMORY_RUNTIME]
        lines.append(("memory map", f"{len(facts['mmap'])} descriptors of {facts['desc_size']} bytes "
                      f"at {facts['mmap_start']:#x}, {len(runtime)} runtime"))
        lines.append(("runtime regions", ", ".join(f"{d['phys']:#x} at {d['virt']:#x}" for d in runtime)))
    if "system_table" in facts:
        lines.append(("system table", f"{facts['system_table']:#x}, "
                      f"{len(facts.get('config_tables', {}))} configuration tables"))
    if "cpu_mode" in facts:
        entry_cpsr, entry_control, exit_cpsr, exit_control = facts["cpu_mode"]
        lines.append(("firmware's mode", f"CPSR {entry_cpsr:#010x}, control {entry_control:#010x} "
                      f"(hand-over: {exit_cpsr:#010x}, {exit_control:#010x})"))
    return lines


def main():
    p = argparse.ArgumentParser(prog="handoff.py")
    p.add_argument("dump")
    p.add_argument("base", type=lambda text: int(text, 0))
    p.add_argument("r2", type=lambda text: int(text, 16))
    p.add_argument("--bootargs")
    p.add_argument("--novamap", action="store_true")
    p.add_argument("--mode", type=lambda text: int(text, 16))
    args = p.parse_args()
    expect = {"bootargs": args.bootargs, "novamap": args.novamap}
    if args.mode is not None:
        expect["mode"] = args.mode
    with open(args.dump, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as dump:
        try:
            faults, facts = check(dump, args.base, args.r2, expect)
        except (struct.error, ValueError, IndexError) as e:
            faults, facts = [f"the dump cannot be read: {e}"], {}
    for name, text in summary(facts):
        print(f"{name + ':':<27}{text}")
    for fault in faults:
        print(f"fault: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
