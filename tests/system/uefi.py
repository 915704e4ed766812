#!/usr/bin/python3
"""uefi.py CASES NAME TARGET_BUILD: starts the image as an EFI application
under real firmware (tools/qemu-uefi) for the case NAME of the table CASES,
and checks the firmware's console, how the run ended and, on request, what
the kernel was handed.

A case is a line of whitespace-separated columns, followed by indented lines
that each hold a key and the rest of the line as its value:

  name firmware machine cpu memory payload

  firmware  aavmf: AAVMF32 starts QEMU's -kernel file; uboot: U-Boot's
            bootefi starts the image that "qfw load" fetched
  memory    -: QEMU's default for the machine
  payload   small: the image around the 4 KiB test kernel; full: the image
            around the 21,578,140-byte one

  append    TEXT   the load options (AAVMF32: -append; U-Boot: bootargs)
  extra     ARGS   more QEMU arguments (devices); may repeat
  shows     LINE   a console line that must appear, whole
  hides     TEXT   text that no console line may contain
  placement        the level-7 line "EFI stub: DEBUG: image addr == 0x...,
                   reserve_addr == 0x..." must appear, with image addr a
                   2 MiB aligned base + 0x8000 and reserve_addr that base +
                   0x3000
  outcome   firmware  the firmware has control back from the image
            kernel    the test kernel was entered and ended the run; it must
                      report an intact image, r0 = 0, r1 = FFFFFFFF, the MMU
                      and data cache off (SCTLR, and HSCTLR in hypervisor
                      mode) and, when the console has the placement line,
                      pc = its image addr
  report    KEY=HEX...  with outcome kernel: fields of the kernel's report
                      that must hold these values (mode=13 ...)
  handoff          with outcome kernel: the test kernel writes the RAM of the
                   case (-M virt: from 0x40000000, the memory column's size)
                   to a file, and tests/system/handoff.py checks what it
                   holds at r2: the devicetree with the load options as
                   bootargs (none without append), the final memory map with
                   the runtime regions' virtual addresses (their physical
                   ones when the options hold efi=novamap), the published
                   tables, the processor-mode table in the kernel's mode
  busmaster BB:DD.F on|off
                   with handoff: the test kernel also reads that PCI
                   function's configuration header through the ECAM window
                   of -M virt (0x3F000000, as the devicetree must say); its
                   command word's bus master enable bit (bit 2) must be set
                   (on) or clear (off) as the kernel finds it

Every run must end by itself (no timeout) with no exception reported, and
every case needs an outcome. The run's files stay in a directory that is
named on failure; after a run that passes it is removed (the dump is the size
of the RAM).
"""
import json
import mmap
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import handoff

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLUMNS = "name firmware machine cpu memory payload".split()
KEYS = {"append", "extra", "shows", "hides", "placement", "outcome", "report", "handoff",
        "busmaster"}
OUTCOMES = {"firmware", "kernel"}
PLACEMENT = re.compile(r"^EFI stub: DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)$",
                       re.M)
KERNEL_ALIGN = 0x200000
KERNEL_LOAD_OFFSET = 0x8000
RESERVE_OFFSET = 0x3000
SCTLR_M_C = 0x5
PSR_MODE_HYP = 0x1A
NO_MACHINE_TYPE = 0xFFFFFFFF            # r1 on a devicetree boot
RAM_BASE = 0x40000000                   # -M virt
DEFAULT_RAM = 128 << 20                 # QEMU's default for -M virt
ECAM_BASE = 0x3F000000                  # -M virt's PCIe configuration window below 4 GiB
ECAM_HEADER_SIZE = 64                   # the configuration header of a function
PCI_COMMAND = 0x04
PCI_COMMAND_BUS_MASTER = 0x0004
DUMP_REQUEST = "qv-dump-request"
DUMP = "qv-dump.bin"
SIZE = re.compile(r"^(\d+)([KMG]?)$")
FUNCTION = re.compile(r"^([0-9a-fA-F]{2}):([0-9a-fA-F]{2})\.([0-7])$")


def read_cases(path):
    """Returns {name: case}; a case holds its columns and a list of (key, value)."""
    cases, case = {}, None
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.rstrip()
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            where = f"{path}:{number}"
            if not text[0].isspace():
                fields = text.split()
                if len(fields) != len(COLUMNS):
                    sys.exit(f"{where}: {len(fields)} columns, not {len(COLUMNS)}")
                case = dict(zip(COLUMNS, fields), lines=[])
                cases[case["name"]] = case
                continue
            key, _, value = text.strip().partition(" ")
            if case is None or key not in KEYS:
                sys.exit(f"{where}: {key!r} is not a key of a case")
            case["lines"].append((key, value.strip()))
    return cases


def values(case, key):
    return [v for k, v in case["lines"] if k == key]


def has(case, key):
    return any(k == key for k, _ in case["lines"])


def ram_size(case):
    if case["memory"] == "-":
        return DEFAULT_RAM
    match = SIZE.match(case["memory"])
    if not match:
        sys.exit(f"memory {case['memory']!r} is not a size such as 256M")
    return int(match.group(1)) << {"": 20, "K": 10, "M": 20, "G": 30}[match.group(2)]


def bus_master_request(case):
    """(ECAM address of the function, "on" or "off"), or None."""
    lines = values(case, "busmaster")
    if not lines:
        return None
    fields = lines[0].split()
    match = FUNCTION.match(fields[0]) if len(fields) == 2 else None
    if len(lines) > 1 or not match or fields[1] not in ("on", "off") or not has(case, "handoff"):
        sys.exit("a case has at most one line 'busmaster BB:DD.F on|off', and handoff with it")
    bus, device, function = (int(g, 16) for g in match.groups())
    return ECAM_BASE + (bus << 20 | device << 15 | function << 12), fields[1]


def options(case):
    """The load options of the run: the last append line, as for qemu-uefi."""
    appends = values(case, "append")
    return appends[-1] if appends else ""


def efi_options(text):
    """The words of every efi= option of a command line."""
    return {word for token in text.split() if token.startswith("efi=")
            for word in token[len("efi="):].split(",")}


def run(case, target, work):
    image = os.path.join(target, "tests", "system", "quorvel-small.img") if case["payload"] == "small" \
        else os.path.join(target, "quorvel.img")
    args = [os.path.join(REPO, "tools", "qemu-uefi"), "--firmware", case["firmware"],
            "-M", case["machine"], "-c", case["cpu"], "-k", image, "-t", "100", "--work", work]
    if case["memory"] != "-":
        args += ["-m", case["memory"]]
    for append in values(case, "append"):
        args += ["--append", append]
    for extra in values(case, "extra"):
        args += ["--extra=" + extra]
    if has(case, "handoff"):
        request = struct.pack("<II", RAM_BASE, ram_size(case))
        registers = bus_master_request(case)
        if registers:
            request += struct.pack("<II", registers[0], ECAM_HEADER_SIZE)
        with open(os.path.join(work, DUMP_REQUEST), "wb") as f:
            f.write(request)
    status = subprocess.run(args, stdout=subprocess.PIPE, text=True).returncode
    if not os.path.exists(os.path.join(work, "result.json")):
        sys.exit(f"qemu-uefi ended with status {status} before the run")
    with open(os.path.join(work, "result.json")) as f:
        result = json.load(f)
    with open(os.path.join(work, "console.txt")) as f:
        console = f.read()
    return status, result, console


def check_placement(console):
    lines = PLACEMENT.findall(console)
    if not lines:
        return ["no line \"EFI stub: DEBUG: image addr == 0x..., reserve_addr == 0x...\""]
    failures = []
    for image_text, reserve_text in lines:
        image, reserve = int(image_text, 16), int(reserve_text, 16)
        base = image - KERNEL_LOAD_OFFSET
        if base % KERNEL_ALIGN:
            failures.append(f"image addr {image:#x} is not a 2 MiB aligned base + 0x8000")
        if reserve != base + RESERVE_OFFSET:
            failures.append(f"reserve_addr {reserve:#x}, expected image addr - 0x5000 = "
                            f"{base + RESERVE_OFFSET:#x}")
    return failures


def report_fields(report):
    return dict(f.split("=", 1) for f in report.split()[1:] if "=" in f)


def check_report(case, report, console):
    if not report:
        return ["no report from the test kernel"]
    fields = report_fields(report)
    failures = []
    if fields.get("intact") != "yes":
        failures.append("the kernel found its image damaged")
    want = {"r0": "0", "r1": f"{NO_MACHINE_TYPE:X}"}
    placements = PLACEMENT.findall(console)
    if placements:
        want["pc"] = placements[-1][0]
    for text in values(case, "report"):
        want.update(item.split("=", 1) for item in text.split())
    for key, value in want.items():
        if key not in fields:
            failures.append(f"no {key} in the report")
        elif int(fields[key], 16) != int(value, 16):
            failures.append(f"{key}={fields[key]}, expected {int(value, 16):08X}")
    registers = ("sctlr", "hsctlr") if int(fields.get("mode", "0"), 16) == PSR_MODE_HYP else ("sctlr",)
    for reg in registers:
        if reg not in fields:
            failures.append(f"no {reg} in the report")
        elif int(fields[reg], 16) & SCTLR_M_C:
            failures.append(f"{reg}={fields[reg]}: MMU or data cache still on")
    return failures


def ecam_window(tree):
    """The address of the generic ECAM host bridge's window in the tree, or None."""
    for props in tree["nodes"].values():
        if b"pci-host-ecam-generic" in props.get("compatible", b"").split(b"\0") \
                and len(props.get("reg", b"")) >= 8:
            return struct.unpack_from(">Q", props["reg"])[0]
    return None


def check_bus_master(case, registers, tree):
    """Checks the configuration header that the kernel read through ECAM."""
    address, want = bus_master_request(case)
    failures = []
    window = ecam_window(tree)
    if window != ECAM_BASE:
        where = "no ECAM window" if window is None else f"its ECAM window at {window:#x}"
        failures.append(f"the kernel's devicetree has {where}, not at {ECAM_BASE:#x}")
    if len(registers) != ECAM_HEADER_SIZE:
        return failures + [f"{len(registers)} bytes of configuration header in the dump"]
    vendor, = struct.unpack_from("<H", registers)
    command, = struct.unpack_from("<H", registers, PCI_COMMAND)
    name = values(case, "busmaster")[0].split()[0]
    print(f"PCI {name} at {address:#x}: vendor {vendor:#06x}, command {command:#06x}")
    if vendor == 0xFFFF:
        return failures + [f"no PCI function {name}"]
    if bool(command & PCI_COMMAND_BUS_MASTER) != (want == "on"):
        failures.append(f"PCI {name}: command word {command:#06x}, bus master should be {want}")
    return failures


def check_handoff(case, report, work):
    """Checks the dump that the test kernel wrote; returns the failures."""
    path = os.path.join(work, DUMP)
    size = ram_size(case)
    if not os.path.exists(path) or os.path.getsize(path) < size:
        return ["the test kernel wrote no dump of the RAM"]
    text = options(case)
    fields = report_fields(report)
    expect = {"bootargs": text, "novamap": "novamap" in efi_options(text)}
    if "mode" in fields:
        expect["mode"] = int(fields["mode"], 16)
    r2 = int(fields["r2"], 16)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ) as ram:
        try:
            faults, facts = handoff.check(ram, RAM_BASE, r2, expect)
        except (struct.error, ValueError, IndexError) as e:
            return [f"the dump cannot be read: {e}"]
        f.seek(size)
        registers = f.read()
    for name, text in handoff.summary(facts):
        print(f"{name + ':':<27}{text}")
    if bus_master_request(case) and "tree" in facts:
        faults += check_bus_master(case, registers, facts["tree"])
    return faults


def check(case, status, result, console, work):
    failures = []
    outcomes = values(case, "outcome")
    if len(outcomes) != 1 or outcomes[0] not in OUTCOMES:
        return [f"the case needs one outcome of {sorted(OUTCOMES)}"]
    outcome = outcomes[0]
    if result["outcome"] != outcome:
        failures.append(f"the run ended with outcome {result['outcome']}, expected {outcome}")
    if result["exceptions"]:
        failures.append("exceptions: " + "; ".join(result["exceptions"]))
    if status != 0 and not failures:
        failures.append(f"qemu-uefi ended with status {status}")

    lines = [line.rstrip() for line in console.splitlines()]
    for want in values(case, "shows"):
        if want not in lines:
            failures.append(f"no console line {want!r}")
    for text in values(case, "hides"):
        for line in lines:
            if text in line:
                failures.append(f"console line {line!r} contains {text!r}")
    if has(case, "placement"):
        failures += check_placement(console)
    if outcome == "kernel":
        failures += check_report(case, result["report"], console)
        if has(case, "handoff") and result["report"] and "r2" in report_fields(result["report"]):
            failures += check_handoff(case, result["report"], work)
    elif has(case, "handoff"):
        failures.append("handoff needs outcome kernel")
    return failures


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: uefi.py CASES NAME TARGET_BUILD")
    path, name, target = sys.argv[1:]
    cases = read_cases(path)
    if name not in cases:
        sys.exit(f"{path}: no case {name}")
    case = cases[name]
    work = tempfile.mkdtemp(prefix=f"uefi.{name}.")
    status, result, console = run(case, target, work)
    print(console.rstrip("\n"))
    if result["report"]:
        print(result["report"])
    print(f"outcome {result['outcome']} after {result['seconds']} s"
          + (f" ({result['marker']})" if result["marker"] else ""))
    failures = check(case, status, result, console, work)
    if failures:
        for f in failures:
            print("FAIL:", f)
        with open(os.path.join(work, "qemu.out"), errors="replace") as f:
            text = [line for line in f if not line.startswith("qemu-system-arm: terminating on signal")]
        if text:
            print("--- QEMU's output:\n" + "".join(text).rstrip())
        print(f"the run's files are kept in {work}")
        return 1
    shutil.rmtree(work)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
