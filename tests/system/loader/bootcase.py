"""One boot of the image under qemu-system-arm through the stand-in loader.

The stand-in (standin.elf) copies the image from where QEMU staged it to the
case's address and branches into it; this module writes its parameter block,
runs QEMU with an exception log and an instruction trace over the image's code
(at its place and at the place of a moved copy), and returns what the test
kernel reported and which instructions of the image ran, in order.
"""
import os
import re
import subprocess
import time

# Offsets and values of the stand-in's parameter block (standin.S).
PARAMS = ("source", "size", "address", "zero_fill", "entry", "r0", "r1", "r2", "setup")
SETUPS = {"as-started": 0, "user": 1, "svc-mmu": 2, "hyp-mmu": 3}

# QEMU machine, processor and RAM size. Both machines have RAM where the
# stand-in runs (0x7F000000); midway's RAM starts at 0, the image's link address.
MACHINES = {
    "virt": ("virt", "cortex-a15", "1G"),
    "virt-hyp": ("virt,virtualization=on", "cortex-a15", "1G"),
    "midway": ("midway", "cortex-a15", "2G"),
}

TRACE = re.compile(r"^0x([0-9a-f]{8}):", re.M)
EXCEPTION = re.compile(r"^Taking exception \d+ \[([^\]]+)\]", re.M)
# Exceptions that the image and the stand-in take on purpose.
EXPECTED_EXCEPTIONS = {"SVC", "Hypervisor Call", "Semihosting call"}


class Failure(Exception):
    pass


def expect(ok, what):
    if not ok:
        raise Failure(what)


def check_report(b, dest, r1, r2, mode):
    """The kernel ran at dest with r0 = 0, r1, r2, in mode, its MMU and data cache off, intact."""
    expect(not b.faults(), f"exceptions taken: {', '.join(b.faults())}")
    expect("QVSTANDIN" not in b.console, b.console.strip())
    r = b.report
    expect(r is not None, f"no kernel report (QEMU status {b.status})")
    expect(r["intact"] == "yes", "the kernel found its image damaged")
    expect(b.status == 0, f"QEMU ended with status {b.status}")
    for key, want in (("r0", 0), ("r1", r1), ("r2", r2), ("pc", dest)):
        expect(int(r[key], 16) == want, f"{key}={r[key]}, expected {want:08X}")
    expect(int(r["mode"], 16) == mode, f"mode={r['mode']}, expected {mode:02X}")
    sctlr = int(r["hsctlr" if mode == 0x1A else "sctlr"], 16)
    expect(sctlr & 0x5 == 0, f"MMU or data cache on at the kernel entry: sctlr={sctlr:08X}")


def symbols(elf):
    """Symbol name -> value, from the ELF's symbol table."""
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3:
            table[fields[2]] = int(fields[0], 16)
    return table


class Image:
    """A built image: its bytes, its layout symbols and its kernel size."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        self.sym = symbols(path + ".elf")
        trailer = self.sym["size_trailer"]
        self.kernel_size = int.from_bytes(self.data[trailer:trailer + 4], "little")

    def __getitem__(self, name):
        return self.sym[name]


def make_dtb(work, banks):
    """A devicetree with one memory node per (start, size) bank; returns its path."""
    nodes = "".join(
        f"\tmemory@{start:x} {{ device_type = \"memory\"; reg = <0x{start:x} 0x{size:x}>; }};\n"
        for start, size in banks)
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "case.dts")
    with open(source, "w") as f:
        f.write("/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n"
                f"\tmodel = \"quorvel system test\";\n{nodes}\tchosen {{ }};\n}};\n")
    blob = os.path.join(work, "case.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", blob, source], check=True)
    return blob


class Boot:
    """What one run left behind."""

    def __init__(self, log, console, status):
        self.log = log
        self.console = console
        self.status = status            # QEMU's exit status, None when it was stopped
        self.report = None
        for line in console.splitlines():
            if line.startswith("QVKERNEL "):
                self.report = dict(f.split("=", 1) for f in line.split()[1:])
        self.exceptions = EXCEPTION.findall(log)
        self.order = {}
        for m in TRACE.finditer(log):
            self.order.setdefault(int(m.group(1), 16), len(self.order))

    def ran(self, address):
        return address in self.order

    def first(self, address):
        return self.order.get(address)

    def faults(self):
        return sorted(set(self.exceptions) - EXPECTED_EXCEPTIONS)


def boot(work, standin, image, machine, address, params, dtb=None, trace=(), halt_at=None,
         timeout=60, data=None):
    """Boots `image` (or `data`, bytes in its place) at `address`.

    params: the remaining parameter-block words (entry, zero_fill, r0, r1, r2,
    setup; missing ones are 0). trace: (start, length) ranges whose executed
    instructions are logged. halt_at: an address at which the image halts for
    good; once it has run, the run is stopped a moment later. Returns a Boot.
    """
    os.makedirs(work, exist_ok=True)
    blob = data if data is not None else image.data
    staged = os.path.join(work, "image.bin")
    with open(staged, "wb") as f:
        f.write(blob)
    where = symbols(standin)
    words = dict.fromkeys(PARAMS, 0)
    words.update(params)
    words.update(source=where["standin_staging"], size=len(blob), address=address)
    words["setup"] = SETUPS[words["setup"] or "as-started"]

    log = os.path.join(work, "qemu.log")
    console = os.path.join(work, "semihosting.txt")
    name, cpu, memory = MACHINES[machine]
    cmd = ["qemu-system-arm", "-M", name, "-cpu", cpu, "-m", memory,
           "-display", "none", "-monitor", "none", "-serial", "none", "-no-reboot",
           "-chardev", f"file,id=semihosting,path={console}",
           "-semihosting-config", "enable=on,target=native,chardev=semihosting",
           "-kernel", standin,
           "-device", f"loader,file={staged},addr={where['standin_staging']:#x},force-raw=on",
           "-d", "int,guest_errors,unimp,in_asm", "-D", log]
    if dtb:
        cmd += ["-device", f"loader,file={dtb},addr={where['standin_dtb']:#x},force-raw=on"]
    for i, key in enumerate(PARAMS):
        cmd += ["-device", f"loader,addr={where['standin_params'] + 4 * i:#x},"
                           f"data={words[key] & 0xFFFFFFFF:#x},data-len=4"]
    if trace:
        cmd += ["-dfilter", ",".join(f"{start:#x}+{length:#x}" for start, length in trace)]
    for path in (log, console):
        open(path, "w").close()
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    with open(os.path.join(work, "qemu.out"), "w") as out:
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env)
        halt_pattern = f"0x{halt_at:08x}:" if halt_at is not None else None
        deadline = time.monotonic() + timeout
        while qemu.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
            if halt_pattern and halt_pattern in read(log):
                deadline = min(deadline, time.monotonic() + 2)   # room for a kernel entry that should not come
                halt_pattern = None
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
            status = None
        else:
            status = qemu.returncode
    return Boot(read(log), read(console), status)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()
