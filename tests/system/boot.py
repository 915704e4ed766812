#!/usr/bin/python3
"""boot.py CASES NAME TARGET_BUILD: runs one boot of the table CASES and checks
what the test kernel received.

Each line of CASES is one boot, in whitespace-separated columns ("-" for
nothing):

  name loader payload machine cpu memory dtb start r1 r2 mode

  loader   qemu: QEMU's own loader (-kernel IMAGE)
           uboot, uboot@ADDR: U-Boot as -bios runs "bootz" on the image,
                  which QEMU has put at 0x40400000 or ADDR (-M virt only),
                  with U-Boot's own devicetree or the dtb column's, put at
                  0x41000000; U-Boot writes its memory banks into the tree's
                  memory node but keeps the node's other properties
           direct: the test kernel itself as -kernel, no image (QEMU enters
                  it at memory start + 0x10000)
  payload  full: the 21,578,140-byte test kernel; small: the 4 KiB one
  dtb      -: none; dump: QEMU's own devicetree for the machine; else a .dts
           next to CASES, compiled with dtc. QEMU's loader replaces every
           memory node of a -dtb tree with one for the board's RAM.
  start    memory start that the kernel must be placed above (+ 0x8000)
  r1, r2   what the kernel must receive; r2 "uboot" is the devicetree
           address that U-Boot reports
  mode     13 (supervisor) or 1A (hypervisor): the mode of the kernel entry

Every boot must end with an intact kernel image and no undefined-instruction,
prefetch-abort or data-abort exception in QEMU's log, with r0 = 0 and the
MMU and data cache (SCTLR, and HSCTLR in hypervisor mode) off.
"""
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
UBOOT_IMAGE_ADDR = 0x40400000
UBOOT_DTB_ADDR = 0x41000000
COLUMNS = "name loader payload machine cpu memory dtb start r1 r2 mode".split()
SCTLR_M_C = 0x5


def find_case(cases, name):
    with open(cases) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if fields and fields[0] == name:
                if len(fields) != len(COLUMNS):
                    sys.exit(f"{cases}: {name}: {len(fields)} columns, not {len(COLUMNS)}")
                return {k: (None if v == "-" else v) for k, v in zip(COLUMNS, fields)}
    sys.exit(f"{cases}: no case {name}")


def qemu_base(case):
    args = ["-M", case["machine"]]
    if case["cpu"]:
        args += ["-c", case["cpu"]]
    if case["memory"]:
        args += ["-m", case["memory"]]
    return args


def make_dtb(case, cases, work):
    dtb = os.path.join(work, "boot.dtb")
    if case["dtb"] == "dump":
        cmd = ["qemu-system-arm", "-M", case["machine"] + ",dumpdtb=" + dtb, "-display", "none"]
        cmd += ["-cpu", case["cpu"]] if case["cpu"] else []
        cmd += ["-m", case["memory"]] if case["memory"] else []
    else:
        source = os.path.join(os.path.dirname(cases), case["dtb"] + ".dts")
        cmd = ["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, source]
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return dtb


def boot(case, cases, target, work):
    small = case["payload"] == "small"
    kernel_dir = os.path.join(target, "tests", "kernel")
    image = os.path.join(target, "tests", "system", "quorvel-small.img") if small \
        else os.path.join(target, "quorvel.img")
    args = qemu_base(case) + ["-l", os.path.join(work, "qemu"), "-t", "100"]
    dtb = make_dtb(case, cases, work) if case["dtb"] else None
    loader, _, at = case["loader"].partition("@")
    extra = []
    if loader in ("qemu", "direct") and dtb:
        args += ["-d", dtb]
    if loader == "qemu":
        args += ["-k", image]
    elif loader == "direct":
        args += ["-k", os.path.join(kernel_dir, "test-kernel-small.bin" if small else "test-kernel.bin")]
    elif loader == "uboot":
        image_addr = int(at, 0) if at else UBOOT_IMAGE_ADDR
        tree = f"{UBOOT_DTB_ADDR:#x}" if dtb else "${fdtcontroladdr}"
        env = os.path.join(work, "uboot-env.img")
        subprocess.run([os.path.join(REPO, "tools", "make-uboot-env"), env, "--image", "0x4000000",
                        "bootdelay=0", f"bootcmd=bootz {image_addr:#x} - {tree}"], check=True)
        args += ["-b", UBOOT]
        extra = ["-drive", f"if=pflash,unit=1,format=raw,readonly=on,file={env}",
                 "-device", f"loader,file={image},addr={image_addr:#x},force-raw=on"]
        if dtb:
            extra += ["-device", f"loader,file={dtb},addr={UBOOT_DTB_ADDR:#x},force-raw=on"]
    else:
        sys.exit(f"unknown loader {case['loader']}")
    run = subprocess.run([os.path.join(REPO, "tools", "qemu-boot")] + args + ["--"] + extra,
                         stdout=subprocess.PIPE, text=True)
    return run.returncode, run.stdout.strip()


def uboot_devicetree(work):
    with open(os.path.join(work, "qemu.serial"), errors="replace") as f:
        m = re.search(r"Device Tree (?:in place at|to) ([0-9a-fA-F]+)", f.read())
    return int(m.group(1), 16) if m else None


def check(case, status, report, work):
    failures = []
    if status != 0:
        failures.append(f"qemu-boot ended with status {status}")
    fields = dict(f.split("=", 1) for f in report.split()[1:] if "=" in f)
    if not fields:
        return failures + ["no report from the test kernel"]

    def value(key):
        return int(fields.get(key, "-1"), 16)

    offset = 0x10000 if case["loader"] == "direct" else 0x8000
    r2 = uboot_devicetree(work) if case["r2"] == "uboot" else int(case["r2"], 16)
    expect = {"r0": 0, "r1": int(case["r1"], 16), "r2": r2,
              "pc": int(case["start"], 16) + offset, "mode": int(case["mode"], 16)}
    for key, want in expect.items():
        if want is None:
            failures.append(f"no devicetree address in U-Boot's output for {key}")
        elif value(key) != want:
            failures.append(f"{key}={fields.get(key)}, expected {want:08X}")
    for reg in ("sctlr", "hsctlr") if case["mode"] == "1A" else ("sctlr",):
        if reg not in fields:
            failures.append(f"no {reg} in the report")
        elif value(reg) & SCTLR_M_C:
            failures.append(f"{reg}={fields[reg]}: MMU or data cache still on")
    return failures


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: boot.py CASES NAME TARGET_BUILD")
    cases, name, target = sys.argv[1:]
    case = find_case(cases, name)
    with tempfile.TemporaryDirectory(prefix="boot.") as work:
        status, report = boot(case, cases, target, work)
        print(report or "(no report)")
        failures = check(case, status, report, work)
        if failures:
            for f in failures:
                print("FAIL:", f)
            for log in ("qemu", "qemu.serial"):
                with open(os.path.join(work, log), errors="replace") as f:
                    text = f.readlines()[-20:]
                if text:
                    print(f"--- end of {log}:\n" + "".join(text).rstrip())
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
