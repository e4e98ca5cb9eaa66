#!/usr/bin/env python3
"""Writes the stand-ins for the maker's instrument firmware, for the instrument builds.

    python3 firmware/make_instrument_stand_in.py rk20 > firmware/rk20_stand_in.txt
    python3 firmware/make_instrument_stand_in.py sb4 > firmware/sb4_stand_in.txt

Like rq_lx_stand_in.txt (make_stand_in.py, whose assembler this reuses) the images are ours and
do nothing useful: an MSP430 start-up, interrupt handlers and routines from real instruction
encodings, identification strings, tables and a vector table whose reset vector points at the
start-up. Each fits its kind's flash layout in the device family table and leaves the loader's
area (0xFA00-0xFDFF) alone:

- rk20: the standard layout (main flash from 0x1100, four-digit loader addresses). Code from
  0x1100, identification and tables after it, and a block of logger constants just below the
  loader's area, so that an update has to erase and write near both ends of the flash.
- sb4: the Sorbex 4's wide layout (main flash from 0x2100 up to 0x1FF00, five-digit loader
  addresses). Code from 0x2100, and equation tables above 0x10000, which only five-digit
  addresses reach.

The output is deterministic; run it again after changing it.
"""
import random
import sys

import make_stand_in as stand_in


def code_section(origin, length, seed, ident):
    """Start-up, handlers and routines from `origin`, about `length` bytes of code."""
    stand_in.rng = random.Random(seed)
    code = stand_in.Assembler(origin)
    code.emit(0x4031, 0x0A00)  # mov #0x0A00, SP
    code.emit(0x40B2, 0x5A80, 0x0120)  # mov #WDTPW|WDTHOLD, &WDTCTL
    code.emit(0x40F2, 0x0087, 0x0057)  # mov.b #0x87, &BCSCTL1
    code.emit(0x40B2, ident, 0x0216)  # mov #ident, &0x0216
    main_call = len(code.words)
    code.emit(0x12B0, 0x0000)  # call #main (patched below)
    code.emit(0x3FFF)  # jmp $
    handlers = {"default": code.here}
    code.emit(0x1300)  # reti
    for name, register in (("uart", 0x0076), ("timer", 0x0170), ("port", 0x0023),
                           ("watchdog", 0x0120), ("adc", 0x01B0)):
        handlers[name] = stand_in.isr(code, register)
    routines = []
    while code.here < origin + length:
        routines.append(stand_in.routine(code, routines[-6:]))
    main = code.here
    code.words[main_call + 1] = main
    code.emit(0xD232)  # eint
    for r in routines[-5:]:
        code.emit(0x12B0, r)  # call #routine
    code.emit(0x3C00 | ((-(code.here + 2 - main) // 2) & 0x3FF))  # jmp main
    return b"".join(w.to_bytes(2, "little") for w in code.words), handlers


def vector_section(handlers, reset):
    vectors = {address: handlers["default"] for address in range(0xFFE0, 0xFFFE, 2)}
    vectors.update({0xFFE8: handlers["port"], 0xFFEC: handlers["timer"],
                    0xFFEE: handlers["adc"], 0xFFF2: handlers["uart"],
                    0xFFF4: handlers["watchdog"], 0xFFFE: reset})
    return (0xFFE0, b"".join(vectors[a].to_bytes(2, "little") for a in sorted(vectors)))


def crc_table():
    data = bytearray()
    for i in range(256):  # CRC-16/CCITT
        crc = i << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
        data += crc.to_bytes(2, "little")
    return data


def texts(*items):
    data = bytearray()
    for text in items:
        data += text
    if len(data) % 2:
        data += b"\0"
    return data


def rk20():
    code_start, data_start, constants_start = 0x1100, 0x2A00, 0xF600
    code, handlers = code_section(code_start, 0x1600, 241, 0x0241)
    assert code_start + len(code) <= data_start
    data = texts(b"RK20 2.41\r\n\0", b"Quorvan Devices, Inc\0", b"FIELD\0", b"RK20-\0",
                 b"get -ver\0set -baud \0get -i\0set -i \0post\0")
    data += crc_table()
    for k in range(30):  # sensor port scaling: gain and offset pairs
        data += (2000 + 41 * k).to_bytes(2, "little") + (k * 3).to_bytes(2, "little")
    data += b"\x5A"  # an odd byte count, as linkers leave them
    constants = bytearray()
    for k in range(96):  # radio channel table and logging intervals
        constants += (0x0100 + 7 * k).to_bytes(2, "little") + (60 * (k + 1)).to_bytes(2, "little")
    assert constants_start + len(constants) <= 0xFA00
    return [(code_start, code), (data_start, bytes(data)), (constants_start, bytes(constants)),
            vector_section(handlers, code_start)]


def sb4():
    code_start, data_start, far_start = 0x2100, 0x3C00, 0x10000
    code, handlers = code_section(code_start, 0x1800, 120, 0x0120)
    assert code_start + len(code) <= data_start
    data = texts(b"SB4 1.20\r\n\0", b"Quorvan Devices, Inc\0", b"Sorbex 4\0",
                 b"get -ver\0set -config \0get -eqn \0post\0")
    data += crc_table()
    far = bytearray()
    for k in range(640):  # equation tables, out of reach of four-digit addresses
        far += (0x4000 + 13 * k).to_bytes(2, "little") + ((k * k) & 0xFFFF).to_bytes(2, "little")
    far += b"\xA5"
    return [(code_start, code), (data_start, bytes(data)), vector_section(handlers, code_start),
            (far_start, bytes(far))]


if __name__ == "__main__":
    images = {"rk20": rk20, "sb4": sb4}
    if len(sys.argv) != 2 or sys.argv[1] not in images:
        sys.exit("usage: make_instrument_stand_in.py rk20|sb4")
    stand_in.write(images[sys.argv[1]](), sys.stdout)
