"""Checks that a build's object files hold no AVX-512 instruction outside the AVX-512 kernel.

    python scripts/check_no_avx512.py BUILD_DIR

Each object is disassembled with objdump. An instruction is AVX-512 when its
encoding starts, after legacy prefixes, with the EVEX byte 0x62 (every AVX-512
instruction has it, whatever its register width; in 64-bit code no other
instruction starts so), or when it names a zmm register, a mask register or
xmm16-31/ymm16-31. The AVX-512 kernel must show such instructions and the AVX2
and portable kernels must show instructions at all, so that the check is seen
to work.
"""
import pathlib
import re
import subprocess
import sys

EVEX = 0x62
LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}
AVX512_OPERAND = re.compile(r"%zmm\d|%k[0-7]\b|%[xy]mm(1[6-9]|2\d|3[01])\b")
# "  1c:\t62 f1 fd 48 6f 06 \tvmovdqa64 (%rsi),%zmm0"; lines that only carry
# the rest of a long encoding have no instruction text.
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\t((?:[0-9a-f]{2} )+)\s*\t(.+)$")


def avx512_instructions(obj):
    """(instruction count, AVX-512 instruction lines) of one object file."""
    listing = subprocess.run(["objdump", "-d", str(obj)], check=True, capture_output=True,
                             text=True).stdout
    count, found = 0, []
    for line in listing.splitlines():
        m = INSTRUCTION.match(line)
        if not m:
            continue
        count += 1
        code = [int(b, 16) for b in m.group(1).split()]
        first = next((b for b in code if b not in LEGACY_PREFIXES), None)
        if first == EVEX or AVX512_OPERAND.search(m.group(2)):
            found.append(line.strip())
    return count, found


def main(build_dir):
    objects = sorted(pathlib.Path(build_dir).rglob("*.o"))
    by_name = {o.name: o for o in objects}
    failed = False
    for name in ("kernel_avx2.cpp.o", "kernel_portable.cpp.o", "kernel_avx512.cpp.o"):
        if name not in by_name:
            print(f"error: {name} not found under {build_dir}")
            return 1
    for obj in objects:
        count, found = avx512_instructions(obj)
        if obj.name == "kernel_avx512.cpp.o":
            if not found:
                print(f"error: no AVX-512 instruction seen in {obj}: the check cannot see them")
                failed = True
            continue
        if obj.name in ("kernel_avx2.cpp.o", "kernel_portable.cpp.o") and count == 0:
            print(f"error: no instructions in {obj}")
            failed = True
        if found:
            print(f"error: {len(found)} AVX-512 instructions in {obj}, first: {found[0]}")
            failed = True
    if not failed:
        print(f"no AVX-512 instruction outside the AVX-512 kernel ({len(objects)} objects)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
