#!/usr/bin/python3
"""A scripted stand-in for the Modbus daemon, for the link tests: it takes any command
line, writes it (one argument a line) to "<socket>.args", listens on the socket given last
and, per controller frame:
  type 9  payload: u8 n, then n pieces (u16 length, bytes): sends the pieces as they are,
          50 ms apart (frames joined or split across reads, oversize headers);
  type 10 ends the daemon with status 3;
  type 11 ignores SIGTERM from then on and writes "1" to "<socket>.ignoring";
  type 12 closes the connection and waits for the next (the process stays);
  other   echoed back unchanged."""
import os
import signal
import socket
import struct
import sys
import time

path = sys.argv[-1]
with open(path + ".args", "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(1)
while True:
    conn, _ = server.accept()
    data = b""
    while data is not None:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
        while len(data) >= 3:
            kind, length = data[0], struct.unpack(">H", data[1:3])[0]
            if len(data) < 3 + length:
                break
            payload, frame, data = data[3:3 + length], data[:3 + length], data[3 + length:]
            if kind == 9:
                count, at = payload[0], 1
                for i in range(count):
                    n = struct.unpack(">H", payload[at:at + 2])[0]
                    conn.sendall(payload[at + 2:at + 2 + n])
                    at += 2 + n
                    if i + 1 < count:
                        time.sleep(0.05)
            elif kind == 10:
                os._exit(3)
            elif kind == 11:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                with open(path + ".ignoring", "w") as f:
                    f.write("1")
            elif kind == 12:
                data = None
                break
            else:
                conn.sendall(frame)
    conn.close()
