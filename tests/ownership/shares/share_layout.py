#!/usr/bin/python3
"""Packs the share records of ShareLayoutTest with struct, one hex line each: grant, grant
signed body, revocation, revocation signed body, region."""
import struct


def seq(start):
    return bytes((start + i) & 0xFF for i in range(16))


grant = struct.pack(
    "<B16sI16s16s64sB16sIQQB256s5s",
    1, seq(0x10), 0x01020304, seq(0x20), seq(0x30), b"Ann@Example.com", 0, seq(0x40), 3,
    0x1122334455667788, 0x0102030405060708, 2, bytes(i & 0xFF for i in range(256)), bytes(5))
assert len(grant) == 416
revoke = struct.pack(
    "<B16s16sIQB256s",
    1, seq(0x20), seq(0x10), 7, 0xA1A2A3A4A5A6A7A8, 1, bytes(255 - i for i in range(256)))
assert len(revoke) == 302
region = struct.pack("<BIBB9s", 1, 9, 1, 2, bytes(9)) + grant + seq(0x50) + seq(0x60)
assert len(region) == 16 + 416 + 32

for record in (grant, b"VornOwnerShare1" + grant[:154], revoke, b"VornOwnerRevoke1" + revoke[:45], region):
    print(record.hex())
