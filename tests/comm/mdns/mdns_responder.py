#!/usr/bin/python3
"""Scripted mDNS responder for the browser test: answers PTR questions for
_shelly._tcp.local with an A record first, then PTR, SRV and TXT, on 224.0.0.251:5353.
Runs only inside the test's own network namespace."""
import socket
import struct
import sys


def name(text):
    return b"".join(bytes([len(p)]) + p.encode() for p in text.split(".")) + b"\0"


def record(owner, rtype, rclass, ttl, data):
    return name(owner) + struct.pack(">HHIH", rtype, rclass, ttl, len(data)) + data


def answer():
    instance = "shellyplug-01._shelly._tcp.local"
    host = "shellyplug-01.local"
    records = [
        record(host, 1, 0x8001, 120, bytes([10, 0, 0, 42])),
        record("_shelly._tcp.local", 12, 1, 120, name(instance)),
        record(instance, 33, 0x8001, 120, struct.pack(">HHH", 0, 0, 80) + name(host)),
        record(instance, 16, 0x8001, 120, b"\x06gen=2\x0bapp=Plug"),
    ]
    return struct.pack(">6H", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton("0.0.0.0"))
print("ready", flush=True)
while True:
    data, _ = s.recvfrom(2048)
    if len(data) > 12 and struct.unpack(">H", data[2:4])[0] == 0 and b"\x07_shelly" in data:
        s.sendto(answer(), ("224.0.0.251", 5353))
