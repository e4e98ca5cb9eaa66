#!/usr/bin/env python3
"""Writes rq_lx_stand_in.txt, the stand-in for the maker's RQ-LX 2.12 sensor firmware.

The image is ours and does nothing useful: an MSP430 start-up (stack, watchdog, clock), a few
interrupt handlers and routines built from real MSP430 instruction encodings, a CRC-16 table,
identification strings and calibration defaults, and a vector table whose reset vector points
at the start-up. Its sections start at 0x1100, it is a few kilobytes long, and it puts nothing
into the loader's area (0xFA00-0xFDFF). The output is deterministic; run it again after
changing it:  python3 firmware/make_stand_in.py > firmware/rq_lx_stand_in.txt
"""
import random
import sys

CODE_START = 0x1100
DATA_START = 0x1E00

rng = random.Random(212)


class Assembler:
    def __init__(self, origin):
        self.origin = origin
        self.words = []

    @property
    def here(self):
        return self.origin + 2 * len(self.words)

    def emit(self, *words):
        self.words.extend(w & 0xFFFF for w in words)

    def jump(self, condition, target):
        offset = (target - (self.here + 2)) // 2
        self.emit((0x2000 | (condition << 10)) | (offset & 0x3FF))


def routine(asm, callees):
    """A routine of plausible register arithmetic: saves registers, loops, calls, returns."""
    start = asm.here
    saved = rng.sample(range(10, 16), rng.randint(1, 3))
    for r in saved:
        asm.emit(0x1200 | r)  # push Rn
    loop = asm.here
    for _ in range(rng.randint(6, 18)):
        src, dst = rng.randint(4, 15), rng.randint(4, 15)
        kind = rng.randint(0, 7)
        if kind == 0:
            asm.emit(0x4000 | src << 8 | dst)  # mov Rs, Rd
        elif kind == 1:
            asm.emit(0x5000 | src << 8 | dst)  # add Rs, Rd
        elif kind == 2:
            asm.emit(0x4030 | dst, rng.randint(0, 0xFFFF))  # mov #n, Rd
        elif kind == 3:
            asm.emit(0x9030 | dst, rng.randint(0, 0x3FF))  # cmp #n, Rd
        elif kind == 4:
            asm.emit(0x4210 | dst, rng.choice([0x0200, 0x0202, 0x0210, 0x0212]))  # mov &a, Rd
        elif kind == 5:
            asm.emit(0xF030 | dst, rng.choice([0x00FF, 0x0F0F, 0x7FFF]))  # and #n, Rd
        elif kind == 6 and callees:
            asm.emit(0x12B0, rng.choice(callees))  # call #routine
        else:
            asm.emit(0x1000 | dst)  # rrc Rd
    asm.emit(0x831F)  # dec R15
    asm.jump(0, loop)  # jne loop
    for r in reversed(saved):
        asm.emit(0x4130 | r)  # pop Rn
    asm.emit(0x4130)  # ret
    return start


def isr(asm, port_register):
    start = asm.here
    asm.emit(0x120F)  # push R15
    asm.emit(0x421F, port_register)  # mov &reg, R15
    asm.emit(0x5F82, 0x0214)  # add R15, &counter
    asm.emit(0x413F)  # pop R15
    asm.emit(0x1300)  # reti
    return start


def build():
    code = Assembler(CODE_START)
    code.emit(0x4031, 0x0A00)  # mov #0x0A00, SP
    code.emit(0x40B2, 0x5A80, 0x0120)  # mov #WDTPW|WDTHOLD, &WDTCTL
    code.emit(0x40F2, 0x0087, 0x0057)  # mov.b #0x87, &BCSCTL1
    code.emit(0x40F2, 0x0088, 0x0058)  # mov.b #0x88, &BCSCTL2
    main_call = len(code.words)
    code.emit(0x12B0, 0x0000)  # call #main (patched below)
    code.emit(0x3FFF)  # jmp $
    default_isr = code.here
    code.emit(0x1300)  # reti
    uart_isr = isr(code, 0x0076)
    timer_isr = isr(code, 0x0170)
    port_isr = isr(code, 0x0023)
    watchdog_isr = isr(code, 0x0120)
    routines = []
    while code.here < CODE_START + 0x0B00:
        routines.append(routine(code, routines[-6:]))
    main = code.here
    code.words[main_call + 1] = main
    code.emit(0xD232)  # eint
    for r in routines[-4:]:
        code.emit(0x12B0, r)  # call #routine
    code.emit(0x3C00 | ((-(code.here + 2 - main) // 2) & 0x3FF))  # jmp main

    data = bytearray()
    for text in (b"13QUORVANRQ-LX 212\r\n", b"RQ-LX 2.12\0", b"K4M\0", b"RQ-LX\0",
                 b"Quorvan Devices, Inc\0"):
        data += text
    if len(data) % 2:
        data += b"\0"
    for i in range(256):  # CRC-16/CCITT table
        crc = i << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
        data += crc.to_bytes(2, "little")
    for k in range(24):  # calibration defaults: slope and offset pairs
        data += (1000 + 37 * k).to_bytes(2, "little") + (k * 5).to_bytes(2, "little")
    data += b"\x2A"  # an odd byte count, as linkers leave them

    vectors = {
        0xFFE0: default_isr, 0xFFE2: default_isr, 0xFFE4: default_isr, 0xFFE6: default_isr,
        0xFFE8: port_isr, 0xFFEA: default_isr, 0xFFEC: timer_isr, 0xFFEE: default_isr,
        0xFFF0: default_isr, 0xFFF2: uart_isr, 0xFFF4: watchdog_isr, 0xFFF6: default_isr,
        0xFFF8: default_isr, 0xFFFA: default_isr, 0xFFFC: default_isr, 0xFFFE: CODE_START,
    }
    code_bytes = b"".join(w.to_bytes(2, "little") for w in code.words)
    assert CODE_START + len(code_bytes) <= DATA_START
    vector_bytes = b"".join(vectors[a].to_bytes(2, "little") for a in sorted(vectors))
    return [(CODE_START, code_bytes), (DATA_START, bytes(data)), (0xFFE0, vector_bytes)]


def write(sections, out):
    for address, content in sections:
        out.write("@%04X\n" % address)
        for i in range(0, len(content), 16):
            out.write(" ".join("%02X" % b for b in content[i:i + 16]) + "\n")
    out.write("q\n")


if __name__ == "__main__":
    write(build(), sys.stdout)
