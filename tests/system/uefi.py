#!/usr/bin/python3
"""uefi.py CASES NAME TARGET_BUILD: starts the image as an EFI application
under real firmware (tools/qemu-uefi) for the case NAME of the table CASES,
and checks the firmware's console and how the run ended.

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
                      report an intact image, r0 = 0 and the MMU and data
                      cache off (SCTLR, and HSCTLR in hypervisor mode)
  report    KEY=HEX...  with outcome kernel: fields of the kernel's report
                      that must hold these values (r1=FFFFFFFF mode=13 ...)

Every run must end by itself (no timeout) with no exception reported, and
every case needs an outcome.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLUMNS = "name firmware machine cpu memory payload".split()
KEYS = {"append", "extra", "shows", "hides", "placement", "outcome", "report"}
OUTCOMES = {"firmware", "kernel"}
PLACEMENT = re.compile(r"^EFI stub: DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)$",
                       re.M)
KERNEL_ALIGN = 0x200000
KERNEL_LOAD_OFFSET = 0x8000
RESERVE_OFFSET = 0x3000
SCTLR_M_C = 0x5
PSR_MODE_HYP = 0x1A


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


def check_report(case, report):
    if not report:
        return ["no report from the test kernel"]
    fields = dict(f.split("=", 1) for f in report.split()[1:] if "=" in f)
    failures = []
    if fields.get("intact") != "yes":
        failures.append("the kernel found its image damaged")
    want = {"r0": "0"}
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


def check(case, status, result, console):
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
    if "placement" in (k for k, _ in case["lines"]):
        failures += check_placement(console)
    if outcome == "kernel":
        failures += check_report(case, result["report"])
    return failures


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: uefi.py CASES NAME TARGET_BUILD")
    path, name, target = sys.argv[1:]
    cases = read_cases(path)
    if name not in cases:
        sys.exit(f"{path}: no case {name}")
    case = cases[name]
    with tempfile.TemporaryDirectory(prefix="uefi.") as work:
        status, result, console = run(case, target, work)
        print(console.rstrip("\n"))
        if result["report"]:
            print(result["report"])
        print(f"outcome {result['outcome']} after {result['seconds']} s"
              + (f" ({result['marker']})" if result["marker"] else ""))
        failures = check(case, status, result, console)
        if failures:
            for f in failures:
                print("FAIL:", f)
            with open(os.path.join(work, "qemu.out"), errors="replace") as f:
                text = [line for line in f if not line.startswith("qemu-system-arm: terminating on signal")]
            if text:
                print("--- QEMU's output:\n" + "".join(text).rstrip())
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
