#!/usr/bin/python3
"""Decoder of link captures, written apart from the program's own link code: frames found in
each direction of a capture, their CRCs checked with crcmod's CRC-16/X-25, and the network
header of data frames read far enough to name the message.

  link_capture.py <capture>

A capture holds one chunk per line: "> <hex>" for bytes the board read (the controller's),
"< <hex>" for bytes the board wrote. Each frame is printed as
  <C|M> <DATA|KEEPALIVE|POLL|ANSWER> [<type> <method or -> <body hex>]
(C: from the controller, M: from the board), frames with a failed check as "<C|M> bad header"
or "<C|M> bad body", and finally "frames <good> <bad>".
"""
import sys

import crcmod.predefined

X25 = crcmod.predefined.mkCrcFun("x-25")
MARKERS = {0xFF: "DATA", 0xAA: "KEEPALIVE", 0xAB: "POLL", 0xAC: "ANSWER"}
# Value bytes after the type byte, by type code; None: a NUL-terminated text; -1: a length byte.
VALUE_SIZE = {0: 0, 1: 1, 2: 2, 3: 4, 4: 8, 5: 1, 6: 2, 7: 4, 8: 8, 9: 1, 10: 4, 11: 8, 12: None, 13: -1,
              14: 16, 15: 6, 16: 6, 17: 0}
FIELDS = ("id", "sequence", "network", "src", "dst", "function", "channel", "method")


def read_value(data, at):
    kind = data[at]
    at += 1
    size = VALUE_SIZE[kind]
    if size is None:
        end = data.index(0, at)
        return (kind, data[at:end]), end + 1
    if size == -1:
        size = data[at] + 1
    return (kind, data[at:at + size]), at + size


def header(body):
    """The message type, the method text (or "-") and the body after the header."""
    flags1, flags2, msg_type = body[1], body[2], body[4]
    at = 7
    values = {}
    for bit, name in enumerate(FIELDS):
        if flags1 & (1 << bit) or name == "sequence":
            values[name], at = read_value(body, at)
    if flags2 & 1:
        values["segment"], at = read_value(body, at)
        at += 8
    if flags2 & 4:
        at += 2
    method = values.get("method")
    text = method[1].decode("latin-1") if method and method[0] == 12 else "-"
    return msg_type, text, body[at:]


def frames(stream):
    """(marker, body) for good frames, ("bad", reason) for failed ones."""
    out = []
    i = 0
    while i + 5 <= len(stream):
        if stream[i] not in MARKERS:
            i += 1
            continue
        head = stream[i:i + 3]
        if X25(head) != int.from_bytes(stream[i + 3:i + 5], "big"):
            out.append(("bad", "header"))
            i += 5
            continue
        length = int.from_bytes(stream[i + 1:i + 3], "big")
        if length > 500:
            i += 5
            continue
        total = 5 + length + (2 if length else 0)
        if i + total > len(stream):
            break
        body = stream[i + 5:i + 5 + length]
        if length and X25(body) != int.from_bytes(stream[i + 5 + length:i + total], "big"):
            out.append(("bad", "body"))
        else:
            out.append((stream[i], body))
        i += total
    return out


def main(path):
    streams = {">": bytearray(), "<": bytearray()}
    order = []
    for line in open(path):
        mark, _, hexed = line.strip().partition(" ")
        if mark in streams:
            streams[mark] += bytes.fromhex(hexed)
    good = bad = 0
    for mark, who in ((">", "C"), ("<", "M")):
        for marker, body in frames(bytes(streams[mark])):
            if marker == "bad":
                bad += 1
                print("%s bad %s" % (who, body))
                continue
            good += 1
            if marker != 0xFF:
                print("%s %s" % (who, MARKERS[marker]))
                continue
            msg_type, method, rest = header(body)
            print("%s DATA %d %s %s" % (who, msg_type, method, rest.hex()))
    print("frames %d %d" % (good, bad))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
