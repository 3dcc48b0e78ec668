#!/usr/bin/python3
"""Decoder of the I/O board's EEPROM image ("hardware.dat"), written apart from the
program's own code: 64-byte blocks checked with their CRC, the hardware file system's
superblock and file table, and the files' chains of blocks.

  hwfs_decode.py <image> [--cat <path>]...

Prints one line per fact:
  blocks <data> <empty> <zero> <bad>      counts of block kinds
  bad <n> <reason>                        a block whose check fails (crc, magic, flags)
  super <version> <magic text>
  entry <index> <type> <parent> <start> <size> <path>
  cat <path> <hex of the file's bytes>    for each --cat
"""
import sys

BLOCK = 64
MAGIC = 0x5643
SEED = 1337


def crc16(seed, data):
    """The program's CRC rule: X-25's reflected register started at the seed, and the
    result is the seed with the final register's bits cleared."""
    reg = seed
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return seed & ~reg & 0xFFFF


def u16(b, at):
    return (b[at] << 8) | b[at + 1]


def u32(b, at):
    return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]


class Image:
    def __init__(self, raw):
        self.raw = raw
        self.count = len(raw) // BLOCK

    def block(self, n):
        return self.raw[n * BLOCK:(n + 1) * BLOCK]

    def check(self, n):
        """None and the 59 data bytes of a data block, or the reason it is not one."""
        b = self.block(n)
        if len(b) < BLOCK:
            return "short", None
        if u16(b, 62) != crc16(SEED, b[:62]):
            return "crc", None
        if u16(b, 0) != MAGIC:
            return "magic", None
        flags = b[2]
        if flags & 0xC0 != 0x40:
            return "unformatted", None
        if flags & 0x10:
            return "withdrawn", None
        if not flags & 0x20:
            return "empty", None
        return None, b[3:62]


def main(argv):
    image = Image(open(argv[1], "rb").read())
    cats = [argv[i + 1] for i, a in enumerate(argv) if a == "--cat"]
    kinds = {"data": 0, "empty": 0, "zero": 0, "bad": 0}
    for n in range(image.count):
        reason, _ = image.check(n)
        if reason is None:
            kinds["data"] += 1
        elif reason == "empty":
            kinds["empty"] += 1
        elif image.block(n) == bytes(BLOCK):
            kinds["zero"] += 1
        else:
            kinds["bad"] += 1
            print("bad %d %s" % (n, reason))
    print("blocks %d %d %d %d" % (kinds["data"], kinds["empty"], kinds["zero"], kinds["bad"]))

    reason, super_block = image.check(0)
    if reason:
        return 0
    print("super %d %s" % (super_block[0], super_block[1:5].decode("latin-1")))
    entries = []
    for t in range(42):
        reason, data = image.check(1 + t)
        for slot in range(3):
            if reason:
                entries.append(None)
                continue
            e = data[slot * 17:(slot + 1) * 17]
            name = e[5:13].split(b"\0")[0].decode("latin-1")
            entries.append((e[0], u16(e, 1), u16(e, 3), name, u32(e, 13)))

    def path(i):
        names = []
        for _ in range(len(entries)):
            if i == 0 or entries[i] is None:
                break
            names.append(entries[i][3])
            i = entries[i][1]
        return "/" + "/".join(reversed(names))

    paths = {}
    for i, e in enumerate(entries):
        if e is None or e[0] == 0:
            continue
        p = path(i)
        paths[p] = e
        print("entry %d %d %d %d %d %s" % (i, e[0], e[1], e[2], e[4], p))

    for wanted in cats:
        e = paths.get(wanted)
        if e is None:
            print("cat %s missing" % wanted)
            continue
        out, block = bytearray(), e[2]
        while block and len(out) < e[4]:
            reason, data = image.check(block)
            if reason or data[0] != 3:
                break
            out += data[3:59]
            block = u16(data, 1)
        print("cat %s %s" % (wanted, bytes(out[:e[4]]).hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
