#!/usr/bin/python3
"""wcom_peer: a message-stack peer written apart from the controller's C++.

Stand-in for an app or a cloud service that talks to the controller: it speaks link
frames, network headers and the session encryption handshake on a byte stream, using only
Python's standard library and python3-cryptography. Signatures are made with raw RSA
(pow) over a PKCS#1 v1.5 block holding the bare SHA-256 digest, without DigestInfo, as the
controller expects.

What it does (one run):
  1. sends "Encrypt" to the controller's session (RSA-encrypted AES key and nonce, signed
     with this peer's key when one is given),
  2. reads the answer and the encrypted child's identity,
  3. sends one JSON Request AES-256-CBC encrypted to that child,
  4. prints the JSON response on standard output and exits 0 (1 on time-out or refusal).

The stream is an inherited file descriptor (--fd) or a TCP connection (--connect host:port).
Keys: --server-key the controller's RSA public key (DER), --key this peer's RSA private
key (DER, PKCS#1) with --id its uuid, which the controller finds in its key store.
Every message must fit one link frame (500 bytes with its header): the peer does not cut
bodies into segmented transfers, so a signed "Encrypt" to a 2048-bit controller key needs
a 1024-bit key of its own.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time
import uuid

from cryptography.hazmat.primitives import hashes, padding as sympadding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asympadding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# Message types and crypto flags of the network header.
SERVICE_REQUEST, SERVICE_RESPONSE, REQUEST, RESPONSE = 2, 3, 8, 9
CONFIRM = {SERVICE_RESPONSE: 4, RESPONSE: 10}
RSA_SIGNED, RSA_ENCRYPTED, AES_ENCRYPTED = 1, 2, 4
WCOM = 1
JSON_CONTENT = 2


def crc16(data, crc=0xFFFF):
    """CRC-16/X-25: reflected polynomial 0x1021, initial 0xFFFF, final complement."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def frame(body):
    head = struct.pack(">BH", 0xFF, len(body))
    out = head + struct.pack(">H", crc16(head)) + body
    return out + struct.pack(">H", crc16(body)) if body else out


def keepalive():
    head = struct.pack(">BH", 0xAA, 0)
    return head + struct.pack(">H", crc16(head))


class Frames:
    """Cuts a byte stream into link frame bodies."""

    def __init__(self):
        self.data = b""

    def feed(self, chunk):
        self.data += chunk
        bodies = []
        while True:
            start = next((i for i, b in enumerate(self.data) if b in (0xFF, 0xAA, 0xAB, 0xAC)), None)
            if start is None:
                self.data = b""
                return bodies
            self.data = self.data[start:]
            if len(self.data) < 5:
                return bodies
            marker, length, crc = struct.unpack(">BHH", self.data[:5])
            if crc != crc16(self.data[:3]) or length > 500:
                self.data = self.data[1:]
                continue
            if length == 0:
                self.data = self.data[5:]
                continue
            if len(self.data) < length + 7:
                return bodies
            body = self.data[5:5 + length]
            if struct.unpack(">H", self.data[5 + length:7 + length])[0] == crc16(body) and marker == 0xFF:
                bodies.append(body)
            self.data = self.data[7 + length:]


# Typed values in wire form: a type byte and the value, big-endian.
def v_ui8(x):
    return bytes([1, x])


def v_ui16(x):
    return bytes([2]) + struct.pack(">H", x)


def v_ui64(x):
    return bytes([4]) + struct.pack(">Q", x)


def v_str(text):
    return bytes([12]) + text.encode()[:127] + b"\0"


def v_uuid(u):
    return bytes([14]) + u.bytes


WIDTH = {0: 0, 1: 1, 2: 2, 3: 4, 4: 8, 5: 1, 6: 2, 7: 4, 8: 8, 9: 1, 10: 4, 11: 8, 14: 16, 15: 6, 16: 6, 17: 0}


def read_value(data, at):
    kind = data[at]
    at += 1
    if kind == 12:
        end = data.index(0, at)
        return (kind, data[at:end].decode(errors="replace")), end + 1
    if kind == 13:
        n = data[at]
        return (kind, data[at + 1:at + 1 + n]), at + 1 + n
    width = WIDTH[kind]
    raw = data[at:at + width]
    if kind == 14:
        return (kind, uuid.UUID(bytes=raw)), at + width
    return (kind, int.from_bytes(raw, "big") if width else None), at + width


FIELDS = ("id", "sequence", "network", "src", "dst", "function", "channel", "method")


def build(msg_type, values, body, crypto=0, content=0):
    flags1 = 0
    out = b""
    for bit, name in enumerate(FIELDS):
        if name in values:
            flags1 |= 1 << bit
            out += values[name]
    flags2 = 4 if crypto else 0
    head = bytes([1, flags1, flags2, 0, msg_type, WCOM, content]) + out
    if crypto:
        head += bytes([1, crypto])
    return head + body


def parse(data):
    version, flags1, flags2, hops, msg_type, proto, content = data[:7]
    msg = {"type": msg_type, "proto": proto, "content": content, "raw": {}}
    at = 7
    for bit, name in enumerate(FIELDS):
        if flags1 & (1 << bit):
            start = at
            msg[name], at = read_value(data, at)
            msg["raw"][name] = data[start:at]
    if flags2 & 1:
        msg["segment"], at = read_value(data, at)
        at += 8
    msg["crypto"] = 0
    if flags2 & 4:
        msg["crypto"] = data[at + 1]
        at += 2
    msg["body"] = data[at:]
    return msg


def raw_sign(key, payload):
    """RSA signature over SHA-256(payload) in a PKCS#1 v1.5 block without DigestInfo."""
    numbers = key.private_numbers()
    n, d = numbers.public_numbers.n, numbers.d
    size = (n.bit_length() + 7) // 8
    digest = hashes.Hash(hashes.SHA256())
    digest.update(payload)
    digest = digest.finalize()
    block = b"\x00\x01" + b"\xff" * (size - 3 - len(digest)) + b"\x00" + digest
    return pow(int.from_bytes(block, "big"), d, n).to_bytes(size, "big")


class Peer:
    def __init__(self, sock, own_id, server_id, network):
        self.sock = sock
        self.frames = Frames()
        self.own = own_id
        self.server = server_id
        self.network = network
        self.next_id = 1
        self.sequence = 0

    def send(self, msg_type, body, function, channel=None, method=None, crypto=0, content=0):
        values = {
            "id": v_ui16(self.next_id),
            "sequence": v_ui64(self.sequence),
            "network": v_uuid(self.network),
            "src": v_uuid(self.own),
            "dst": v_uuid(self.server),
            "function": function,
        }
        if channel is not None:
            values["channel"] = channel
        if method is not None:
            values["method"] = v_str(method)
        self.next_id += 1
        self.sequence += 1
        self.sock.sendall(frame(build(msg_type, values, body, crypto, content)))
        return self.next_id - 1

    def confirm(self, msg):
        """Confirms a response as a transport would (answers with swapped addresses)."""
        kind = CONFIRM.get(msg["type"])
        if kind is None or msg["proto"] != WCOM:
            return
        raw = msg["raw"]
        values = {k: raw[k] for k in ("id", "sequence", "network", "function", "channel") if k in raw}
        if "src" in raw:
            values["dst"] = raw["src"]
        if "dst" in raw:
            values["src"] = raw["dst"]
        self.sock.sendall(frame(build(kind, values, b"")))

    def wait_for(self, msg_type, msg_id, timeout):
        deadline = time.monotonic() + timeout
        last_alive = 0
        while time.monotonic() < deadline:
            if time.monotonic() - last_alive > 1:
                self.sock.sendall(keepalive())
                last_alive = time.monotonic()
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if not ready:
                continue
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            for body in self.frames.feed(chunk):
                msg = parse(body)
                if msg["type"] == msg_type and msg.get("id") == (2, msg_id):
                    self.confirm(msg)
                    return msg
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fd", type=int, help="inherited stream socket")
    ap.add_argument("--connect", help="host:port of a TCP peer")
    ap.add_argument("--server-id", required=True)
    ap.add_argument("--server-key", required=True, help="controller's RSA public key, DER")
    ap.add_argument("--network", default="0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38")
    ap.add_argument("--id", default=str(uuid.uuid4()), help="this peer's uuid")
    ap.add_argument("--key", help="this peer's RSA private key, DER (PKCS#1); signs \"Encrypt\"")
    ap.add_argument("--function", default="Core")
    ap.add_argument("--channel", type=int, default=0)
    ap.add_argument("--method", default="echo")
    ap.add_argument("--request", default='{"hello":"controller"}', help="JSON body of the request")
    ap.add_argument("--timeout", type=float, default=20)
    args = ap.parse_args()

    if args.fd is not None:
        sock = socket.socket(fileno=args.fd)
    else:
        host, port = args.connect.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
    with open(args.server_key, "rb") as f:
        server_key = serialization.load_der_public_key(f.read())
    own_key = None
    if args.key:
        with open(args.key, "rb") as f:
            own_key = serialization.load_der_private_key(f.read(), password=None)

    own = uuid.UUID(args.id)
    peer = Peer(sock, own, uuid.UUID(args.server_id), uuid.UUID(args.network))
    function = v_str(args.function)
    channel = v_ui8(args.channel)

    # 1. "Encrypt": [1][1][32][key][16][nonce], RSA-encrypted, signed over the ciphertext.
    aes_key, nonce = os.urandom(32), os.urandom(16)
    plain = bytes([1, 1, 32]) + aes_key + bytes([16]) + nonce
    body = server_key.encrypt(plain, asympadding.PKCS1v15())
    crypto = RSA_ENCRYPTED
    if own_key is not None:
        signature = raw_sign(own_key, body)
        body = own.bytes + bytes([len(signature) & 0xFF]) + signature + body
        crypto |= RSA_SIGNED
    msg_id = peer.send(SERVICE_REQUEST, body, function, channel, "Encrypt", crypto)
    answer = peer.wait_for(SERVICE_RESPONSE, msg_id, args.timeout)
    if answer is None:
        print("no answer to Encrypt", file=sys.stderr)
        return 1
    code = struct.unpack(">b", answer["body"][:1])[0]
    if code != 0:
        print(f"Encrypt refused: {code}", file=sys.stderr)
        return 1
    (kind, child), _ = read_value(answer["body"], 1)

    # 2. An encrypted JSON request to the child: [IV][AES-256-CBC(PKCS#7(text + NUL))].
    iv = os.urandom(16)
    padder = sympadding.PKCS7(128).padder()
    text = json.dumps(json.loads(args.request), separators=(",", ":")).encode() + b"\0"
    padded = padder.update(text) + padder.finalize()
    encryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor()
    body = iv + encryptor.update(padded) + encryptor.finalize()
    msg_id = peer.send(REQUEST, body, v_uuid(child), channel, args.method, AES_ENCRYPTED, JSON_CONTENT)
    response = peer.wait_for(RESPONSE, msg_id, args.timeout)
    if response is None:
        print("no response", file=sys.stderr)
        return 1
    payload = response["body"]
    if response["crypto"] & AES_ENCRYPTED:
        decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(payload[:16])).decryptor()
        unpadder = sympadding.PKCS7(128).unpadder()
        payload = unpadder.update(decryptor.update(payload[16:]) + decryptor.finalize()) + unpadder.finalize()
    print(payload.rstrip(b"\0").decode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
