#!/usr/bin/python3
"""Link-frame peer on a pseudo-terminal, written apart from the program's own link code.

It opens a pseudo-terminal pair and prints "ready <slave path>"; with the argument "tcp" it
listens on 127.0.0.1 instead, prints "ready <port>", takes one connection ("connected") and
reports its end ("closed"). Then it obeys one command per line on stdin, answering "ok" once
the bytes are written (a command before a TCP connection is dropped):
  keepalive | poll | answer      send the control frame
  data <hex>                     send a data frame with the body
  badcrc <hex>                   send a data frame whose body CRC is wrong
  badheader                      send a keepalive whose header CRC is wrong
  garbage <hex>                  send raw bytes
  flood <count> <hex>            send count data frames with the body, back to back
  autoanswer on|off              answer every received poll with an answer frame
  quit
Every frame read from the terminal is reported as "frame <marker> <body hex>", a frame
with a failed check as "bad header" or "bad body".
"""
import os
import select
import socket
import sys
import tty

MARKERS = (0xFF, 0xAA, 0xAB, 0xAC)


def crc_x25(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def frame(marker, body=b"", break_header=False, break_body=False):
    head = bytes([marker, len(body) >> 8, len(body) & 0xFF])
    head_crc = crc_x25(head) ^ (1 if break_header else 0)
    out = head + head_crc.to_bytes(2, "big")
    if body:
        body_crc = crc_x25(body) ^ (0x8000 if break_body else 0)
        out += body + body_crc.to_bytes(2, "big")
    return out


class Reader:
    """Hunts for a marker, checks the header CRC, collects the body, checks its CRC."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        events = []
        self.buf += data
        while True:
            while self.buf and self.buf[0] not in MARKERS:
                del self.buf[0]
            if len(self.buf) < 5:
                return events
            length = (self.buf[1] << 8) | self.buf[2]
            if crc_x25(bytes(self.buf[:3])) != int.from_bytes(self.buf[3:5], "big"):
                events.append("bad header")
                del self.buf[:5]
                continue
            if length > 500:
                del self.buf[:5]
                continue
            total = 5 + length + (2 if length else 0)
            if len(self.buf) < total:
                return events
            body = bytes(self.buf[5:5 + length])
            if length and crc_x25(body) != int.from_bytes(self.buf[5 + length:total], "big"):
                events.append("bad body")
            else:
                events.append("frame %02x %s" % (self.buf[0], body.hex()))
            del self.buf[:total]


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    listener = None
    if sys.argv[1:] == ["tcp"]:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        master = None
        say("ready %d" % listener.getsockname()[1])
    else:
        master, slave = os.openpty()
        tty.setraw(slave)  # no echo or line editing before the program sets the line up
        os.set_blocking(master, False)
        say("ready " + os.ttyname(slave))
    connection = None
    reader = Reader()
    autoanswer = False
    stdin = sys.stdin.fileno()
    pending = b""

    def send(data):
        if master is None:
            return
        view = memoryview(data)
        while view:
            try:
                n = os.write(master, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [master], [], 0.05)

    while True:
        watched = [stdin] + [fd for fd in (master, listener) if fd is not None]
        ready, _, _ = select.select(watched, [], [], 0.05)
        if listener is not None and listener in ready:
            if connection is not None:
                connection.close()
            connection, _ = listener.accept()
            connection.setblocking(False)
            master = connection.fileno()
            reader = Reader()
            say("connected")
        if master is not None and master in ready:
            try:
                data = os.read(master, 4096)
                ended = not data
            except BlockingIOError:
                data, ended = b"", False
            except OSError:
                data, ended = b"", True
            if connection is not None and ended:
                say("closed")
                connection.close()
                connection = master = None
            for event in reader.feed(data):
                say(event)
                if autoanswer and event.startswith("frame ab"):
                    send(frame(0xAC))
        if stdin in ready:
            chunk = os.read(stdin, 4096)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode().split()
                if not words:
                    continue
                cmd, arg = words[0], (words[1] if len(words) > 1 else "")
                if cmd == "flood":
                    send(frame(0xFF, bytes.fromhex(words[2])) * int(arg))
                if cmd == "quit":
                    return
                if cmd == "keepalive":
                    send(frame(0xAA))
                elif cmd == "poll":
                    send(frame(0xAB))
                elif cmd == "answer":
                    send(frame(0xAC))
                elif cmd == "data":
                    send(frame(0xFF, bytes.fromhex(arg)))
                elif cmd == "badcrc":
                    send(frame(0xFF, bytes.fromhex(arg), break_body=True))
                elif cmd == "badheader":
                    send(frame(0xAA, break_header=True))
                elif cmd == "garbage":
                    send(bytes.fromhex(arg))
                elif cmd == "autoanswer":
                    autoanswer = arg == "on"
                say("ok")


if __name__ == "__main__":
    main()
