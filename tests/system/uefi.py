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
  shows     LINE   a console line that must appear, whole (blanks around
                   it do not count)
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

Inputs of the run:

  initrd    SIZE | FILE.dts  QEMU's -initrd: a file of SIZE bytes (such as
                   100K) of 32-bit little-endian word numbers, or the tree
                   compiled from FILE.dts (tests/system) with dtc
  volume    NAME FILE.dts  (uboot) the compiled tree as the file NAME on the
                   FAT partition from which U-Boot loads the image
                   (qemu-uefi --volume); may repeat
  keys      TEXT   typed on the serial console once the stub's key prompt is
                   shown (qemu-uefi --keys)
  tpm              a TPM 2.0 for the firmware: swtpm (qemu-uefi --tpm)
  boots     N      the case boots N times, every boot checked alike

Checks of what the kernel was handed, with handoff (WHAT and its values):

  gets  initrd     /chosen's quorvel,initrd-start/-end surround the bytes of
                   the initrd file, which end at or below the stub's limit:
                   the kernel's image address (the report's pc) rounded down
                   to 4 MiB, plus 512 MiB; without this line the kernel must
                   get no initrd
  gets  seed SIZE  the random-seed table holds SIZE bytes, not all zero;
                   over several boots no two seeds are alike
  gets  framebuffer WIDTHxHEIGHT DEPTH LINE_LENGTH rgb|bgr
                   the framebuffer table describes that mode
  gets  tpmlog     the TPM log table holds the firmware's crypto-agile log
  gets  node PATH  the kernel's devicetree has the node PATH
  lacks seed | framebuffer | tpmlog | node PATH | initrd
                   no such table (node)
  entry before|after SECONDS
                   with outcome kernel: the kernel's virtual counter at entry
                   (cntvct of the report, 62.5 MHz on QEMU's Arm CPUs) shows
                   less or more than SECONDS of guest time since the reset;
                   that is how a key wait that a key ended tells itself from
                   one that timed out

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

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
COLUMNS = "name firmware machine cpu memory payload".split()
KEYS = {"append", "extra", "shows", "hides", "placement", "outcome", "report", "handoff",
        "busmaster", "initrd", "volume", "keys", "tpm", "boots", "gets", "lacks", "entry"}
TABLES = {"seed", "framebuffer", "tpmlog"}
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
RESOLUTION = re.compile(r"^(\d+)x(\d+)$")
INITRD_LIMIT_ALIGN = 0x400000
INITRD_LIMIT_SPAN = 0x20000000
COUNTER_HZ = 62500000                   # QEMU's generic timer on Arm CPUs
AAVMF_INITRD_OPTION = " initrd=initrd"  # what AAVMF32 appends to the options with -initrd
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


def byte_count(text):
    match = SIZE.match(text)
    if not match:
        sys.exit(f"{text!r} is not a size such as 100K")
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2)]


def compile_tree(source, output):
    """Compiles a .dts of tests/system into output."""
    if not source.endswith(".dts"):
        sys.exit(f"{source}: a devicetree source (.dts) is expected")
    os.makedirs(os.path.dirname(output), exist_ok=True)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", output,
                    os.path.join(HERE, source)], check=True)
    return output


def make_inputs(case, work):
    """Writes the case's input files to work/inputs; returns the qemu-uefi
    arguments for them and the initrd's bytes (None without an initrd)."""
    inputs = os.path.join(work, "inputs")
    os.makedirs(inputs)
    args, initrd = [], None
    for text in values(case, "initrd")[-1:]:
        path = os.path.join(inputs, "initrd")
        if text.endswith(".dts"):
            compile_tree(text, path)
        else:
            words = byte_count(text) // 4 + 1
            with open(path, "wb") as f:
                f.write(struct.pack(f"<{words}I", *range(words))[:byte_count(text)])
        with open(path, "rb") as f:
            initrd = f.read()
        args.append(f"--extra=-initrd {path}")
    for text in values(case, "volume"):
        fields = text.split()
        if len(fields) != 2:
            sys.exit(f"volume {text!r}: NAME FILE.dts expected")
        name, source = fields
        path = compile_tree(source, os.path.join(inputs, "volume", name.strip("/")))
        args += ["--volume", f"{name}={path}"]
    for keys in values(case, "keys")[-1:]:
        args += ["--keys", keys]
    if has(case, "tpm"):
        args.append("--tpm")
    return args, initrd


def boots(case):
    counts = values(case, "boots")
    if not counts:
        return 1
    if len(counts) > 1 or not counts[0].isdigit() or int(counts[0]) < 1:
        sys.exit("a case has at most one line 'boots N', N at least 1")
    return int(counts[0])


def run(case, target, work, inputs):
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
    args += inputs
    os.makedirs(work, exist_ok=True)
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


def expected_tables(case):
    """What the gets and lacks lines ask of the hand-over, as handoff.check's
    expectations (without the initrd's bytes and limit, which need the run)."""
    expect = {}
    for key in ("gets", "lacks"):
        for text in values(case, key):
            words = text.split()
            what, rest = (words[0], words[1:]) if words else ("", [])
            if not has(case, "handoff"):
                sys.exit(f"{key} {text!r} needs handoff")
            if what == "node" and len(rest) == 1:
                expect.setdefault("nodes" if key == "gets" else "absent_nodes", []).append(rest[0])
            elif what == "initrd" and not rest:
                if key == "gets" and not has(case, "initrd"):
                    sys.exit("gets initrd needs an initrd line")
                expect["initrd"] = key == "gets"
            elif what in TABLES and key == "lacks" and not rest:
                expect[{"tpmlog": "tpm_log"}.get(what, what)] = None
            elif what == "seed" and len(rest) == 1 and rest[0].isdigit():
                expect["seed"] = int(rest[0])
            elif what == "tpmlog" and not rest:
                expect["tpm_log"] = True
            elif what == "framebuffer" and len(rest) == 4 and RESOLUTION.match(rest[0]) \
                    and rest[1].isdigit() and rest[2].isdigit() and rest[3] in ("rgb", "bgr"):
                width, height = (int(g) for g in RESOLUTION.match(rest[0]).groups())
                expect["framebuffer"] = {"width": width, "height": height, "depth": int(rest[1]),
                                         "line_length": int(rest[2]), "format": rest[3]}
            else:
                sys.exit(f"{key} {text!r}: not one of the checks that uefi.py knows")
    return expect


def load_options(case):
    """The load options that the image gets: the case's, and what AAVMF32
    adds for an initrd."""
    if case["firmware"] == "aavmf" and has(case, "initrd"):
        return options(case) + AAVMF_INITRD_OPTION
    return options(case)


def check_handoff(case, report, work, initrd):
    """Checks the dump that the test kernel wrote; returns the failures and
    the facts read from it."""
    path = os.path.join(work, DUMP)
    size = ram_size(case)
    if not os.path.exists(path) or os.path.getsize(path) < size:
        return ["the test kernel wrote no dump of the RAM"], {}
    text = load_options(case)
    fields = report_fields(report)
    expect = expected_tables(case)
    expect.update(bootargs=text, novamap="novamap" in efi_options(text))
    if expect.get("initrd"):
        expect["initrd"] = initrd
        expect["initrd_limit"] = (int(fields["pc"], 16) & ~(INITRD_LIMIT_ALIGN - 1)) + INITRD_LIMIT_SPAN
    else:
        expect["initrd"] = None
    if "mode" in fields:
        expect["mode"] = int(fields["mode"], 16)
    r2 = int(fields["r2"], 16)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ) as ram:
        try:
            faults, facts = handoff.check(ram, RAM_BASE, r2, expect)
        except (struct.error, ValueError, IndexError) as e:
            return [f"the dump cannot be read: {e}"], {}
        f.seek(size)
        registers = f.read()
    for name, text in handoff.summary(facts):
        print(f"{name + ':':<27}{text}")
    if bus_master_request(case) and "tree" in facts:
        faults += check_bus_master(case, registers, facts["tree"])
    return faults, facts


def check_entry_time(case, report):
    fields = report_fields(report)
    if "cntvct" not in fields:
        return ["no cntvct in the report"]
    failures = []
    seconds = int(fields["cntvct"], 16) / COUNTER_HZ
    for text in values(case, "entry"):
        words = text.split()
        if len(words) != 2 or words[0] not in ("before", "after"):
            sys.exit(f"entry {text!r}: 'entry before|after SECONDS' expected")
        limit = float(words[1])
        if (seconds < limit) != (words[0] == "before"):
            failures.append(f"the kernel was entered {seconds:.2f} s after the reset, "
                            f"not {words[0]} {limit:g} s")
    return failures


def check(case, status, result, console, work, initrd):
    """Checks one boot; returns the failures and the hand-over's facts."""
    failures, facts = [], {}
    outcomes = values(case, "outcome")
    if len(outcomes) != 1 or outcomes[0] not in OUTCOMES:
        return [f"the case needs one outcome of {sorted(OUTCOMES)}"], facts
    outcome = outcomes[0]
    if result["outcome"] != outcome:
        failures.append(f"the run ended with outcome {result['outcome']}, expected {outcome}")
    if result["exceptions"]:
        failures.append("exceptions: " + "; ".join(result["exceptions"]))
    if status != 0 and not failures:
        failures.append(f"qemu-uefi ended with status {status}")
    if has(case, "keys") and not result.get("keys_sent"):
        failures.append("the key prompt never appeared, no key was typed")

    lines = [line.strip() for line in console.splitlines()]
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
        if has(case, "entry") and result["report"]:
            failures += check_entry_time(case, result["report"])
        if has(case, "handoff") and result["report"] and "r2" in report_fields(result["report"]):
            faults, facts = check_handoff(case, result["report"], work, initrd)
            failures += faults
    elif has(case, "handoff") or has(case, "entry"):
        failures.append("handoff and entry need outcome kernel")
    return failures, facts


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: uefi.py CASES NAME TARGET_BUILD")
    path, name, target = sys.argv[1:]
    cases = read_cases(path)
    if name not in cases:
        sys.exit(f"{path}: no case {name}")
    case = cases[name]
    expect = expected_tables(case)
    count = boots(case)
    work = tempfile.mkdtemp(prefix=f"uefi.{name}.")
    inputs, initrd = make_inputs(case, work)
    failures, seeds = [], []
    boot_works = [work] if count == 1 else [os.path.join(work, f"boot{n}") for n in range(1, count + 1)]
    for number, boot_work in enumerate(boot_works, 1):
        if count > 1:
            print(f"--- boot {number} of {count}")
        status, result, console = run(case, target, boot_work, inputs)
        print(console.rstrip("\n"))
        if result["report"]:
            print(result["report"])
        print(f"outcome {result['outcome']} after {result['seconds']} s"
              + (f" ({result['marker']})" if result["marker"] else ""))
        faults, facts = check(case, status, result, console, boot_work, initrd)
        failures += [f"boot {number}: {f}" if count > 1 else f for f in faults]
        if "seed" in facts:
            seeds.append(facts["seed"])
    if expect.get("seed") and len(set(seeds)) != len(seeds):
        failures.append("two boots got the same random seed")
    if failures:
        for f in failures:
            print("FAIL:", f)
        for boot_work in boot_works:
            with open(os.path.join(boot_work, "qemu.out"), errors="replace") as f:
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
