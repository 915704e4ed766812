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
  initrd_limit  absent, or the address that the initrd's end must not pass
  seed          absent: not checked; None: no random-seed table; a number:
                the table's size word, with that many seed bytes
  framebuffer   absent: not checked; None: no framebuffer table; a dict
                with width, height, depth, line_length and format ("rgb" or
                "bgr"): the record describes that mode, a base below 4 GiB
                that the final map does not give out as free memory
  tpm_log       absent: not checked; None: no TPM log table; True: a
                crypto-agile log that begins with the TCG Spec ID event
                and whose events, sized by its digest table, end exactly at
                log_size; the final-events count matches a prefix of the
                firmware's final-events table
  nodes         paths of nodes that the kernel's devicetree must have
  absent_nodes  paths of nodes that it must not have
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
RANDOM_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
FRAMEBUFFER_TABLE_GUID = "e03fc20a-85dc-406e-b90e-4ab502371d95"
TPM_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
TCG2_FINAL_EVENTS_TABLE_GUID = "1e2ed096-30e2-4254-bd89-863bbef82325"
EFI_CONVENTIONAL_MEMORY = 7
FRAMEBUFFER_RECORD_SIZE = 64
FRAMEBUFFER_MARK_OFFSET, FRAMEBUFFER_MARK = 0x0F, 0x70
FRAMEBUFFER_ONE_OFFSET = 0x32
FRAMEBUFFER_FLAG_PRESENT, FRAMEBUFFER_FLAG_BASE_HIGH = 1, 2
# red, green, blue and reserved (size, position) in the record's byte order
FRAMEBUFFER_COLOURS = {"rgb": (8, 0, 8, 8, 8, 16, 8, 24), "bgr": (8, 16, 8, 8, 8, 0, 8, 24)}
# The bytes of the record that no field fills.
FRAMEBUFFER_ZERO_BYTES = (list(range(0x00, 0x0F)) + [0x10, 0x11] + list(range(0x20, 0x24))
                          + list(range(0x2E, 0x32)) + [0x33, 0x34, 0x35, 0x3E, 0x3F])
TPM_LOG_HEADER_SIZE = 9
TPM_LOG_FORMAT_CRYPTO_AGILE = 2
EV_NO_ACTION = 3
SPEC_ID_SIGNATURE = b"Spec ID Event03\0"
TCG_PCR_EVENT_HEADER_SIZE = 32          # PCR, type, SHA-1 digest, EventSize
# Digest sizes of the TPM 2.0 hash algorithms (TCG algorithm registry).
TPM_ALGORITHMS = {0x0004: ("sha1", 20), 0x000B: ("sha256", 32), 0x000C: ("sha384", 48),
                  0x000D: ("sha512", 64), 0x0012: ("sm3_256", 32)}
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

    for path in expect.get("nodes", ()):
        if path not in tree["nodes"]:
            faults.append(f"the kernel's devicetree has no node {path}")
    for path in expect.get("absent_nodes", ()):
        if path in tree["nodes"]:
            faults.append(f"the kernel's devicetree has the node {path}")
    if "seed" in expect:
        faults += check_seed(dump, base, found.get(RANDOM_SEED_TABLE_GUID), expect["seed"], facts)
    if "framebuffer" in expect:
        faults += check_framebuffer(dump, base, found.get(FRAMEBUFFER_TABLE_GUID),
                                    expect["framebuffer"], mmap, facts)
    if "tpm_log" in expect:
        faults += check_tpm_log(dump, base, found, expect["tpm_log"], facts)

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
        limit = expect.get("initrd_limit")
        if limit is not None and e > limit:
            faults.append(f"initrd at {s:#x}-{e:#x} ends above its limit {limit:#x}")
    return faults, facts


def check_seed(dump, base, record, want, facts):
    """The random-seed table: a size word and that many bytes."""
    if want is None:
        return [] if record is None else [f"a random-seed table at {record:#x}"]
    if record is None:
        return ["no random-seed table"]
    size, = struct.unpack_from("<I", dump, record - base)
    seed = bytes(dump[record - base + 4:record - base + 4 + size])
    facts["seed"] = seed
    if size != want:
        return [f"random-seed table of {size} bytes, not {want}"]
    if seed == bytes(size):
        return ["the random seed is all zero"]
    return []


def check_framebuffer(dump, base, record, want, mmap, facts):
    """The framebuffer table describes the mode in force."""
    if want is None:
        return [] if record is None else [f"a framebuffer table at {record:#x}"]
    if record is None:
        return ["no framebuffer table"]
    raw = bytes(dump[record - base:record - base + FRAMEBUFFER_RECORD_SIZE])
    width, height, depth, base_low, byte_size = struct.unpack_from("<HHHII", raw, 0x12)
    line_length, = struct.unpack_from("<H", raw, 0x24)
    colours = tuple(raw[0x26:0x2E])
    one, = struct.unpack_from("<H", raw, FRAMEBUFFER_ONE_OFFSET)
    flags, base_high = struct.unpack_from("<II", raw, 0x36)
    facts["framebuffer"] = {"width": width, "height": height, "depth": depth,
                            "line_length": line_length, "base": base_high << 32 | base_low,
                            "byte_size": byte_size}
    faults = []
    got = (width, height, depth, line_length)
    wanted = (want["width"], want["height"], want["depth"], want["line_length"])
    if got != wanted:
        faults.append("framebuffer table: %dx%d depth %d line length %d, not %dx%d depth %d "
                      "line length %d" % (got + wanted))
    if colours != FRAMEBUFFER_COLOURS[want["format"]]:
        faults.append(f"framebuffer table: colour sizes and positions {colours}, not those of "
                      f"{want['format']} {FRAMEBUFFER_COLOURS[want['format']]}")
    if byte_size != line_length * height:
        faults.append(f"framebuffer table: byte_size {byte_size}, not line_length x height")
    if raw[FRAMEBUFFER_MARK_OFFSET] != FRAMEBUFFER_MARK or one != 1:
        faults.append(f"framebuffer table: byte 0x0f {raw[FRAMEBUFFER_MARK_OFFSET]:#x}, "
                      f"field 0x32 {one}")
    if base_high != 0 or flags != FRAMEBUFFER_FLAG_PRESENT or base_low == 0:
        faults.append(f"framebuffer table: base {base_high:#x}:{base_low:#x}, flags {flags:#x}")
    stray = [f"{i:#04x}" for i in FRAMEBUFFER_ZERO_BYTES if raw[i]]
    if stray:
        faults.append("framebuffer table: bytes not zero at " + " ".join(stray))
    for d in mmap:
        if d["type"] == EFI_CONVENTIONAL_MEMORY and d["phys"] < base_low + byte_size \
                and base_low < d["phys"] + d["pages"] * 4096:
            faults.append(f"the framebuffer at {base_low:#x} lies in free memory at {d['phys']:#x}")
    return faults


def spec_id_digest_sizes(log):
    """The digest table of a crypto-agile log's Spec ID event as
    {algorithm: size}, and that event's size; raises ValueError when the log
    does not begin with one."""
    pcr, event_type = struct.unpack_from("<II", log)
    digest = log[8:28]
    event_size, = struct.unpack_from("<I", log, 28)
    if pcr != 0 or event_type != EV_NO_ACTION or digest != bytes(20):
        raise ValueError(f"first event: PCR {pcr}, type {event_type}, digest {digest.hex()}")
    if log[32:48] != SPEC_ID_SIGNATURE:
        raise ValueError(f"first event's signature {log[32:48]!r}")
    count, = struct.unpack_from("<I", log, 56)
    if count == 0 or 60 + 4 * count > TCG_PCR_EVENT_HEADER_SIZE + event_size:
        raise ValueError(f"first event: {count} algorithms in {event_size} bytes of event data")
    sizes = dict(struct.unpack_from("<HH", log, 60 + 4 * i) for i in range(count))
    return sizes, TCG_PCR_EVENT_HEADER_SIZE + event_size


def pcr_event2_size(events, offset, sizes):
    """The size of the crypto-agile event at offset in the buffer events;
    raises ValueError when it uses an algorithm missing from the digest
    table."""
    count, = struct.unpack_from("<I", events, offset + 8)
    position = offset + 12
    for _ in range(count):
        algorithm, = struct.unpack_from("<H", events, position)
        if algorithm not in sizes:
            raise ValueError(f"event at {offset}: algorithm {algorithm:#x} not in the digest table")
        position += 2 + sizes[algorithm]
    event_size, = struct.unpack_from("<I", events, position)
    return position + 4 + event_size - offset


def check_tpm_log(dump, base, found, want, facts):
    """The TPM log table: the firmware's crypto-agile log, walked event by event."""
    record = found.get(TPM_LOG_TABLE_GUID)
    if want is None:
        return [] if record is None else [f"a TPM log table at {record:#x}"]
    if record is None:
        return ["no TPM log table"]
    log_size, final_size, log_format = struct.unpack_from("<IIB", dump, record - base)
    start = record - base + TPM_LOG_HEADER_SIZE
    log = bytes(dump[start:start + log_size])
    facts["tpm_log"] = {"size": log_size, "final_events_size": final_size, "format": log_format}
    if log_format != TPM_LOG_FORMAT_CRYPTO_AGILE:
        return [f"TPM log format {log_format}, not crypto-agile"]
    if dump[start + log_size:start + log_size + 3] != bytes(3):
        return ["TPM log table: the three bytes after the log are not zero"]
    try:
        sizes, offset = spec_id_digest_sizes(log)
        facts["tpm_log"]["algorithms"] = sizes
        faults = [f"TPM log: algorithm {a:#x} has {s} digest bytes"
                  for a, s in sizes.items() if a in TPM_ALGORITHMS and TPM_ALGORITHMS[a][1] != s]
        events = 1
        while offset < log_size:
            offset += pcr_event2_size(log, offset, sizes)
            events += 1
    except (ValueError, struct.error) as e:
        return [f"TPM log: {e}"]
    facts["tpm_log"]["events"] = events
    if offset != log_size:
        faults.append(f"TPM log: the events end at {offset}, not at log_size {log_size}")
    faults += check_final_events(dump, base, found.get(TCG2_FINAL_EVENTS_TABLE_GUID), final_size,
                                 sizes, facts)
    return faults


def check_final_events(dump, base, table, final_size, sizes, facts):
    """The record counts the bytes of the events that the firmware's
    final-events table held when the log was copied: a prefix of what it
    holds now, since events are only ever added to it."""
    if table is None:
        return [] if final_size == 0 else [f"final_events_size {final_size} without a "
                                           f"final-events table"]
    count, = struct.unpack_from("<Q", dump, table - base + 8)
    first = table - base + 16
    offset, prefixes = first, [0]
    try:
        for _ in range(count):
            offset += pcr_event2_size(dump, offset, sizes)
            prefixes.append(offset - first)
    except (ValueError, struct.error) as e:
        return [f"firmware's final-events table: {e}"]
    facts["tpm_log"]["firmware_final_events"] = count
    if final_size not in prefixes:
        return [f"final_events_size {final_size} is not the size of the first events of the "
                f"firmware's final-events table ({count} events, sizes {prefixes})"]
    return []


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
    if "initrd" in facts:
        lines.append(("initrd", "%#x-%#x" % facts["initrd"]))
    if "seed" in facts:
        lines.append(("random seed", f"{len(facts['seed'])} bytes {facts['seed'][:8].hex()}..."))
    if "framebuffer" in facts:
        fb = facts["framebuffer"]
        lines.append(("framebuffer", f"{fb['width']}x{fb['height']} depth {fb['depth']}, "
                      f"{fb['line_length']} bytes a line, {fb['byte_size']} bytes at {fb['base']:#x}"))
    if "tpm_log" in facts:
        log = facts["tpm_log"]
        text = f"{log['size']} bytes, format {log['format']}, final events {log['final_events_size']} bytes"
        if "algorithms" in log:
            text += ", digests " + " ".join(
                f"{TPM_ALGORITHMS.get(a, (hex(a),))[0]}/{s}" for a, s in log["algorithms"].items())
        if "events" in log:
            text += f", {log['events']} events"
        if "firmware_final_events" in log:
            text += f" (firmware's final-events table: {log['firmware_final_events']})"
        lines.append(("TPM log", text))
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
