#!/usr/bin/python3
"""Makes an MCU firmware image (".ofw") for tests and local runs.

Layout (big-endian, texts NUL-terminated): MD5 of the covered bytes, their length L, a u32
not interpreted, release, model name, a note, u8 model id, u32 version, channel, u32 record
count, the program records [u8 length][bytes] and the verify record [u32 program bytes]
[u32 CRC-32 of them][u16 record count]. The program bytes start with "VAPP" and the version,
which the MCU stand-in runs after "Reboot"; the rest is a fixed pseudo-random filler.

    make-ofw.py OUT --model IOB --model-id 3 --version 12 [--release stable]
                [--channel production] [--size 4096] [--record 128] [--records-field N]
                [--bad-md5] [--covered-extra N] [--truncate-header]
"""
import argparse
import hashlib
import os
import random
import struct
import sys
import zlib


def build(args):
    rng = random.Random(args.version)
    payload = b"VAPP" + struct.pack(">I", args.version)
    payload += bytes(rng.getrandbits(8) for _ in range(max(0, args.size - len(payload))))
    records = [payload[i:i + args.record] for i in range(0, len(payload), args.record)]
    head = struct.pack(">I", 0)
    head += args.release.encode() + b"\0" + args.model.encode() + b"\0" + args.note.encode() + b"\0"
    head += struct.pack(">BI", args.model_id, args.version)
    head += args.channel.encode() + b"\0"
    if args.truncate_header:
        covered = head
    else:
        count = args.records_field if args.records_field is not None else len(records)
        head += struct.pack(">I", count)
        body = b"".join(bytes([len(r)]) + r for r in records)
        verify = struct.pack(">IIH", len(payload), zlib.crc32(payload), len(records) & 0xFFFF)
        covered = head + body + verify
    digest = hashlib.md5(covered).digest()
    if args.bad_md5:
        digest = bytes([digest[0] ^ 0xFF]) + digest[1:]
    return digest + struct.pack(">I", len(covered) + args.covered_extra) + covered


def main():
    parser = argparse.ArgumentParser(description="Makes an MCU firmware image (.ofw).")
    parser.add_argument("out")
    parser.add_argument("--model", default="IOB")
    parser.add_argument("--model-id", type=int, default=3)
    parser.add_argument("--version", type=int, required=True)
    parser.add_argument("--release", default="stable")
    parser.add_argument("--channel", default="production")
    parser.add_argument("--note", default="vorn-mcu")
    parser.add_argument("--size", type=int, default=4096, help="program bytes")
    parser.add_argument("--record", type=int, default=128, help="bytes per program record (1 to 255)")
    parser.add_argument("--records-field", type=int, help="record count written in the header")
    parser.add_argument("--bad-md5", action="store_true")
    parser.add_argument("--covered-extra", type=int, default=0, help="added to the covered length")
    parser.add_argument("--truncate-header", action="store_true", help="end the file after the channel")
    args = parser.parse_args()
    if not 1 <= args.record <= 255:
        parser.error("--record must be 1 to 255")
    with open(args.out, "wb") as out:
        out.write(build(args))


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options(None, __doc__)
    main()
