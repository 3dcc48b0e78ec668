#!/usr/bin/python3
"""Reads a time-series file (".ts") on its own terms, for cross-checks of the C++ writer.

    ts_reader.py <file>            prints the header and every valid slot as JSON
    ts_reader.py --write-v2 <file> writes a version-2 file from a JSON description on stdin:
        {"uuid": text, "start": ms, "interval": ms, "type": code, "unit": text,
         "version": 0..2 (default 2), "values": [[slot number, value], ...]}

Format: a header (version 3: 68 bytes; versions 0 to 2: 52 bytes without the ring fields),
big-endian, CRC-16/X-25 over every header byte after the version up to the CRC; then blocks
of 8 slots: the values, one byte of valid bits, one byte of second bits.
"""

import json
import struct
import sys
import uuid

import crcmod.predefined

X25 = crcmod.predefined.mkCrcFun("x-25")

TYPE_NAMES = ["NONE", "UI8", "UI16", "UI32", "UI64", "I8", "I16", "I32", "I64", "BOOL",
              "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"]
WIDTH_BITS = [0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32]
NUMBER_FORMATS = {1: ">B", 2: ">H", 3: ">I", 4: ">Q", 5: ">b", 6: ">h", 7: ">i", 8: ">q",
                  10: ">f", 11: ">d"}
BOOL, STRING, BUFFER, UUID_TYPE = 9, 12, 13, 14
SLOTS = 8


class FormatError(Exception):
    pass


def parse_header(data):
    if not data:
        raise FormatError("empty file")
    version = data[0]
    if version > 3:
        raise FormatError("version %d" % version)
    size = 68 if version == 3 else 52
    if len(data) < size:
        raise FormatError("short header")
    start, end, interval = struct.unpack(">QQQ", data[17:41])
    if version == 3:
        capacity, ring_start = struct.unpack(">QQ", data[41:57])
        type_code, unit = data[57], data[58:66]
    else:
        capacity, ring_start = 0, 0
        type_code, unit = data[41], data[42:50]
    (stored_crc,) = struct.unpack(">H", data[size - 2:size])
    return {
        "version": version,
        "headerSize": size,
        "uuid": str(uuid.UUID(bytes=bytes(data[1:17]))),
        "start": start,
        "end": end,
        "interval": interval,
        "capacity": capacity,
        "ringStart": ring_start,
        "type": type_code,
        "typeName": TYPE_NAMES[type_code] if type_code < len(TYPE_NAMES) else "UNKNOWN",
        "unit": unit.rstrip(b"\0").decode("utf-8", "replace"),
        "crc": stored_crc,
        "crcOk": X25(bytes(data[1:size - 2])) == stored_crc,
    }


def decode_value(type_code, block, slot):
    bits = WIDTH_BITS[type_code]
    if type_code == BOOL:
        return bool(block[0] >> slot & 1)
    width = bits // 8
    raw = block[slot * width:(slot + 1) * width]
    if type_code in NUMBER_FORMATS:
        return struct.unpack(NUMBER_FORMATS[type_code], raw)[0]
    if type_code == STRING:
        return raw.split(b"\0", 1)[0].decode("utf-8", "replace")
    if type_code == BUFFER:
        return raw[1:1 + min(raw[0], 16)].hex()
    if type_code == UUID_TYPE:
        return str(uuid.UUID(bytes=bytes(raw)))
    if width == 0:
        return None
    return raw.hex()


def read(data):
    header = parse_header(data)
    type_code = header["type"]
    if type_code >= len(WIDTH_BITS):
        raise FormatError("type %d" % type_code)
    bits = WIDTH_BITS[type_code]
    block_size = bits + 2
    body = data[header["headerSize"]:]
    stored_blocks = len(body) // block_size
    interval = header["interval"]
    period = SLOTS * interval
    if header["capacity"] == 0:
        # Linear: block k holds the slots from start + k * period on; the end follows the size.
        header["end"] = header["start"] + period * stored_blocks
        logical = [(k, k, header["start"] + k * period) for k in range(stored_blocks)]
    else:
        # Ring: blocks are numbered from the origin, block k lives at k mod (capacity / 8).
        if header["capacity"] % SLOTS or interval == 0:
            raise FormatError("ring geometry")
        ring_blocks = header["capacity"] // SLOTS
        origin = header["start"] - header["ringStart"] * period
        header["origin"] = origin
        last = (header["end"] - origin) // period
        logical = [(k, k % ring_blocks, origin + k * period) for k in range(header["ringStart"], last)]
    slots = []
    for _, physical, base in logical:
        if physical >= stored_blocks:
            continue
        block = body[physical * block_size:(physical + 1) * block_size]
        valid, second = block[bits], block[bits + 1]
        for i in range(SLOTS):
            if valid >> i & 1:
                slots.append({"time": base + i * interval, "value": decode_value(type_code, block, i),
                              "second": second >> i & 1})
    header["blocks"] = stored_blocks
    header["slots"] = slots
    return header


def encode_value(type_code, value):
    if type_code in NUMBER_FORMATS:
        return struct.pack(NUMBER_FORMATS[type_code], value)
    if type_code == STRING:
        return value.encode("utf-8")[:127].ljust(128, b"\0")
    raise FormatError("the writer takes numbers, BOOL and STRING")


def write_v2(path, series):
    version = series.get("version", 2)
    type_code, interval = series["type"], series["interval"]
    bits = WIDTH_BITS[type_code]
    blocks = {}
    for slot, value in series["values"]:
        block = blocks.setdefault(slot // SLOTS, bytearray(bits + 2))
        i = slot % SLOTS
        if type_code == BOOL:
            block[0] = block[0] | (1 << i) if value else block[0] & ~(1 << i)
        else:
            width = bits // 8
            block[i * width:(i + 1) * width] = encode_value(type_code, value)
        block[bits] |= 1 << i
    count = max(blocks) + 1 if blocks else 0
    end = series["start"] + SLOTS * interval * count
    header = bytearray([version]) + uuid.UUID(series["uuid"]).bytes
    header += struct.pack(">QQQB", series["start"], end, interval, type_code)
    header += series.get("unit", "").encode("utf-8")[:8].ljust(8, b"\0")
    header += struct.pack(">H", X25(bytes(header[1:])))
    body = b"".join(bytes(blocks.get(k, bytearray(bits + 2))) for k in range(count))
    with open(path, "wb") as out:
        out.write(header + body)


def main(argv):
    if len(argv) == 3 and argv[1] == "--write-v2":
        write_v2(argv[2], json.load(sys.stdin))
        return 0
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as source:
        data = source.read()
    try:
        print(json.dumps(read(data), sort_keys=True))
    except FormatError as error:
        print(json.dumps({"error": str(error)}))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
