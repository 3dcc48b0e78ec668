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
  4. reads the response, in plaintext or encrypted, whole or segmented (the pieces are
     answered as a segment receiver answers them), and compressed or not,
  5. prints the JSON response on standard output and exits 0 (1 on time-out or refusal).

The stream is an inherited file descriptor (--fd) or a TCP connection (--connect host:port).
Keys: --server-key the controller's RSA public key (DER), --key this peer's RSA private
key (DER, PKCS#1) with --id its uuid, which the controller finds in its key store.
In this client mode every message it sends must fit one link frame (500 bytes with its
header), so a signed "Encrypt" to a 2048-bit controller key needs a 1024-bit key of its own.

Node mode (--serve): the peer is a node of its own on the router (--connect, --id, --key,
--network) and serves a component channel (--channel-text) of its session "Core":
  - the server side of "Encrypt": the signature of a signed request is checked against the
    keys given with --trust id=der (unknown or failing: code 1), the AES key and nonce are
    RSA-decrypted, and the encrypted child's identity is answered; the child sends "CF"
    keepalives every 2 s and is dropped after 10 s without a decrypted message;
  - segmented transfers both ways (request, chunks, confirm) and zlib-compressed JSON
    bodies from 500 bytes on;
  - a JSON Request {"data": text} on the channel that arrived AES-encrypted and signed by
    the owner (--owner id=der) with a signature that verifies is answered in plaintext
    {"code":0,"data":{"echo":text,"node":"python"}}; any other gets {"code":-403}.
It prints "ready" once connected, "request decrypted=<0|1> validated=<0|1> signer=<uuid>
bytes=<n>" per request, and reconnects when the router goes away.

Watch mode (--sniff, --spoof-getkey): the peer only listens on the router (--connect).
--sniff prints one line per message it sees: milliseconds since it connected, the type,
the header values, the segment address and size, the crypto flags and the body in hex.
--spoof-getkey <file> plays a hostile node: every "GetKey" request it sees is answered at
once, in plaintext and in the key server's name, with the PublicKeyBlob read from the file
("spoofed GetKey <id> to <source>" per answer).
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
import zlib

from cryptography.hazmat.primitives import hashes, padding as sympadding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asympadding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# Message types and crypto flags of the network header.
SERVICE, SERVICE_REQUEST, SERVICE_RESPONSE, REQUEST, RESPONSE = 1, 2, 3, 8, 9
SEGMENT_REQUEST, SEGMENT_RESPONSE = 11, 12
CONFIRM = {SERVICE_RESPONSE: 4, RESPONSE: 10, SEGMENT_RESPONSE: 13}
ANSWER = {SERVICE_REQUEST: SERVICE_RESPONSE, REQUEST: RESPONSE, SEGMENT_REQUEST: SEGMENT_RESPONSE}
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


def build(msg_type, values, body, crypto=0, content=0, segment=None):
    """A network header and the body; segment is (segment id in wire form, address, size)."""
    flags1 = 0
    out = b""
    for bit, name in enumerate(FIELDS):
        if name in values:
            flags1 |= 1 << bit
            out += values[name]
    flags2 = (4 if crypto else 0) | (1 if segment else 0)
    head = bytes([1, flags1, flags2, 0, msg_type, WCOM, content]) + out
    if segment:
        head += segment[0] + struct.pack(">II", segment[1], segment[2])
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
        start = at
        msg["segment"], at = read_value(data, at)
        msg["raw"]["segment"] = data[start:at]
        msg["address"], msg["size"] = struct.unpack(">II", data[at:at + 8])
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


def confirmation(msg):
    """The confirmation of a response as a transport makes it (swapped addresses, the
    segment block kept), or None for a message that gets none."""
    kind = CONFIRM.get(msg["type"])
    if kind is None or msg["proto"] != WCOM:
        return None
    raw = msg["raw"]
    values = {k: raw[k] for k in ("id", "sequence", "network", "function", "channel") if k in raw}
    if "src" in raw:
        values["dst"] = raw["src"]
    if "dst" in raw:
        values["src"] = raw["dst"]
    segment = (raw["segment"], msg["address"], msg["size"]) if "segment" in raw else None
    return build(kind, values, b"", segment=segment)


class Peer:
    def __init__(self, sock, own_id, server_id, network):
        self.sock = sock
        self.frames = Frames()
        self.own = own_id
        self.server = server_id
        self.network = network
        self.next_id = 1
        self.sequence = 0
        self.assemblies = {}  # segment id in wire form -> a segmented message being received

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
        confirmed = confirmation(msg)
        if confirmed is not None:
            self.sock.sendall(frame(confirmed))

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
                if msg["type"] == SEGMENT_REQUEST and msg.get("dst") == (14, self.own):
                    msg = self.segment_piece(msg)
                    if msg is not None and msg["type"] == msg_type and msg.get("id") == (2, msg_id):
                        return msg
                elif msg["type"] == msg_type and msg.get("id") == (2, msg_id):
                    self.confirm(msg)
                    return msg
        return None

    def answer_piece(self, piece, status):
        segment = (piece["raw"]["segment"], piece["address"], piece["size"])
        self.sock.sendall(frame(build(SEGMENT_RESPONSE, Node.answer_values(piece), status, 0, 0, segment)))

    def segment_piece(self, piece):
        """One piece of a segmented message to this peer (request, chunk or confirm), answered
        as a segment receiver answers it; the whole message once confirmed, else None."""
        key = piece["raw"]["segment"]
        body, address, size = piece["body"], piece["address"], piece["size"]
        assembly = self.assemblies.get(key)
        if address == 0 and size != 0:
            if assembly is None:
                if len(body) < 2 or body[0] != 1 or body[1] > 13:
                    self.answer_piece(piece, bytes([2 if not body else 3 if body[0] != 1 else 4]))
                    return None
                whole = dict(piece, type=body[1], raw=dict(piece["raw"]))
                whole["id"], end = read_value(body, 2)
                whole["raw"]["id"] = body[2:end]
                self.assemblies[key] = {"whole": whole, "data": bytearray(), "size": size}
            self.answer_piece(piece, bytes([0, 0]))
        elif address != 0 and size == 0:
            if assembly is None:
                return None
            chunk = body[1:]
            if body[:1] != b"\x01" or address - 1 > len(assembly["data"]) or address - 1 + len(chunk) > assembly["size"]:
                self.answer_piece(piece, bytes([1 if not body else 2 if body[0] != 1 else 3]))
                return None
            assembly["data"][address - 1:address - 1 + len(chunk)] = chunk
            self.answer_piece(piece, bytes([0]) + struct.pack(">I", len(chunk)))
        elif address != 0 and size != 0 and assembly is not None:
            complete = body[:1] == b"\x01" and len(assembly["data"]) >= assembly["size"]
            self.answer_piece(piece, bytes([0 if complete else 3]))
            if complete:
                del self.assemblies[key]
                assembly["whole"]["body"] = bytes(assembly["data"][:assembly["size"]])
                return assembly["whole"]
        return None


def raw_verify(key, payload, signature):
    """Checks a signature made as raw_sign makes it: 1 valid, 0 not."""
    numbers = key.public_numbers()
    size = (numbers.n.bit_length() + 7) // 8
    if len(signature) != size:
        return 0
    digest = hashes.Hash(hashes.SHA256())
    digest.update(payload)
    digest = digest.finalize()
    block = pow(int.from_bytes(signature, "big"), numbers.e, numbers.n).to_bytes(size, "big")
    return 1 if block == b"\x00\x01" + b"\xff" * (size - 3 - len(digest)) + b"\x00" + digest else 0


def split_signature(body):
    """[16-byte signer][u8 length, 0 for 256][signature][payload] -> (signer, signature, payload) or None."""
    if len(body) < 17:
        return None
    length = body[16] or 256
    if length not in (128, 256) or len(body) < 17 + length:
        return None
    return uuid.UUID(bytes=body[:16]), body[17:17 + length], body[17 + length:]


def aes_encrypt(key, plain):
    iv = os.urandom(16)
    padder = sympadding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + encryptor.update(padded) + encryptor.finalize()


def aes_decrypt(key, body):
    if len(body) < 32 or len(body) % 16:
        return None
    decryptor = Cipher(algorithms.AES(key), modes.CBC(body[:16])).decryptor()
    unpadder = sympadding.PKCS7(128).unpadder()
    try:
        return unpadder.update(decryptor.update(body[16:]) + decryptor.finalize()) + unpadder.finalize()
    except ValueError:
        return None


def json_body(value):
    """Compact JSON text with its NUL, or from 500 characters on: 0x00, u32 length, zlib stream."""
    text = json.dumps(value, separators=(",", ":")).encode()
    if len(text) < 500:
        return text + b"\0"
    return b"\0" + struct.pack(">I", len(text)) + zlib.compress(text, 6)


def read_json_body(body):
    if not body:
        return None
    try:
        if body[0] == 0:
            (length,) = struct.unpack(">I", body[1:5])
            text = zlib.decompress(body[5:])[:length]
        else:
            text = body.split(b"\0", 1)[0]
        return json.loads(text)
    except (ValueError, struct.error, zlib.error):
        return None


FRAME_ROOM = 500      # largest frame body
SEGMENT_ROOM = 12     # kept free before a body goes segmented
CHILD_LIFETIME = 10   # s without a decrypted message
CHILD_KEEPALIVE = 2   # s between "CF" on an encrypted child
PIECE_RETRY = 1       # s before an unanswered piece is sent again
TRANSFER_DEADLINE = 10


class Node:
    """A node of its own on the router: the server side of "Encrypt", segmented transfers
    both ways, and one component channel."""

    def __init__(self, args):
        self.args = args
        self.own = uuid.UUID(args.id)
        self.network = uuid.UUID(args.network)
        with open(args.key, "rb") as f:
            self.key = serialization.load_der_private_key(f.read(), password=None)
        self.trusted = {}
        for item in args.trust:
            ident, path = item.split("=", 1)
            with open(path, "rb") as f:
                self.trusted[uuid.UUID(ident)] = serialization.load_der_public_key(f.read())
        ident, path = args.owner.split("=", 1)
        self.owner = uuid.UUID(ident)
        with open(path, "rb") as f:
            self.owner_key = serialization.load_der_public_key(f.read())
        self.channel = args.channel_text
        self.sock = None
        self.frames = Frames()
        self.next_id = 0
        self.sequence = 0
        self.next_segment = 0
        self.children = {}    # identity -> {"key", "remote", "nonce", "expiry", "next_cf"}
        self.receivers = {}   # (src, segment id) -> assembly
        self.senders = []
        self.last_alive = 0

    # --- sending ---------------------------------------------------------------------

    def write(self, body):
        self.sock.sendall(frame(body))

    def new_id(self):
        self.next_id = (self.next_id + 1) & 0xFFFF
        return v_ui16(self.next_id)

    def values(self, msg_id, dst, function, channel=None, method=None):
        self.sequence += 1
        values = {"id": msg_id, "sequence": v_ui64(self.sequence), "network": v_uuid(self.network),
                  "src": v_uuid(self.own), "dst": dst, "function": function}
        if channel is not None:
            values["channel"] = channel
        if method is not None:
            values["method"] = method
        return values

    @staticmethod
    def answer_values(request):
        """A response's header as a transport makes it: the request's id, swapped addresses."""
        raw = request["raw"]
        values = {k: raw[k] for k in ("id", "sequence", "network", "function", "channel", "method") if k in raw}
        values["dst"] = raw["src"]
        values["src"] = raw["dst"]
        return values

    def respond(self, request, body, content=0, segment=None):
        self.write(build(ANSWER[request["type"]], self.answer_values(request), body, 0, content, segment))

    def send_response(self, request, value):
        """A JSON Response in plaintext, segmented when it does not fit one frame."""
        body = json_body(value)
        values = self.answer_values(request)
        if len(build(RESPONSE, values, body, 0, 2)) <= FRAME_ROOM - SEGMENT_ROOM:
            self.write(build(RESPONSE, values, body, 0, 2))
            return
        self.next_segment = (self.next_segment + 1) & 0xFFFF
        self.senders.append({"values": values, "whole_id": request["raw"]["id"], "body": body, "offset": 0,
                             "segment": v_ui16(self.next_segment), "state": "request",
                             "deadline": time.monotonic() + TRANSFER_DEADLINE, "sent_at": 0, "piece": None})

    def send_piece(self, sender):
        """The sender's current piece: request [1][type][id][u32 wait], chunk [1][bytes], confirm [1]."""
        values = dict(sender["values"])
        values["id"] = self.new_id()
        values["src"] = v_uuid(self.own)
        total = len(sender["body"])
        if sender["state"] == "request":
            body, address, size = bytes([1, RESPONSE]) + sender["whole_id"] + struct.pack(">I", 2 * (2000 + 1000)), 0, total
        elif sender["state"] == "transfer":
            room = FRAME_ROOM - len(build(SEGMENT_REQUEST, values, b"", 0, 2, (sender["segment"], 1, 0))) - 1
            body = bytes([1]) + sender["body"][sender["offset"]:sender["offset"] + room]
            address, size = sender["offset"] + 1, 0
        else:
            body, address, size = bytes([1]), 1, total
        sender["piece"] = values["id"]
        sender["sent_at"] = time.monotonic()
        self.write(build(SEGMENT_REQUEST, values, body, 0, 2, (sender["segment"], address, size)))

    def send_keepalives(self, now):
        if now - self.last_alive >= 1:
            self.sock.sendall(keepalive())
            self.last_alive = now
        for identity, child in list(self.children.items()):
            if now >= child["expiry"]:
                del self.children[identity]
            elif now >= child["next_cf"]:
                child["next_cf"] = now + CHILD_KEEPALIVE
                values = self.values(self.new_id(), v_uuid(child["remote"]), v_uuid(identity), None, v_str("CF"))
                self.write(build(SERVICE, values, aes_encrypt(child["key"], os.urandom(15)), AES_ENCRYPTED))
        for key in [k for k, a in self.receivers.items() if now >= a["deadline"]]:
            del self.receivers[key]
        for sender in list(self.senders):
            if now >= sender["deadline"] or sender["state"] == "done":
                self.senders.remove(sender)
            elif now - sender["sent_at"] >= PIECE_RETRY:
                self.send_piece(sender)

    # --- receiving -------------------------------------------------------------------

    def received(self, msg):
        if msg.get("network") != (14, self.network) or msg.get("dst") != (14, self.own):
            return
        if msg["type"] == SEGMENT_RESPONSE:
            self.confirm(msg)
            self.segment_answer(msg)
        elif msg["type"] == SEGMENT_REQUEST:
            self.segment_piece(msg)
        elif msg["type"] in (SERVICE, SERVICE_REQUEST, REQUEST):
            self.deliver(msg)

    def confirm(self, msg):
        confirmed = confirmation(msg)
        if confirmed is not None:
            self.write(confirmed)

    def segment_answer(self, msg):
        for sender in self.senders:
            if sender["piece"] != msg["raw"]["id"] or sender["segment"] != msg["raw"]["segment"]:
                continue
            body = msg["body"]
            if sender["state"] == "request":
                sender["state"] = "transfer" if body[:2] == b"\0\0" else "request"
            elif sender["state"] == "transfer":
                if len(body) >= 5 and body[0] == 0 and struct.unpack(">I", body[1:5])[0] > 0:
                    sender["offset"] += struct.unpack(">I", body[1:5])[0]
                    if sender["offset"] >= len(sender["body"]):
                        sender["state"] = "confirm"
            elif sender["state"] == "confirm":
                sender["state"] = "done" if body[:1] == b"\0" else "request"
            sender["piece"] = None
            if sender["state"] != "done":
                self.send_piece(sender)
            return

    def segment_piece(self, msg):
        """One piece of a segmented transfer to this node (request, chunk or confirm)."""
        key = (msg["src"], msg["raw"]["segment"])
        body, address, size = msg["body"], msg["address"], msg["size"]
        assembly = self.receivers.get(key)
        segment = (msg["raw"]["segment"], address, size)
        if address == 0 and size != 0:
            status = 0
            if assembly is None:
                if len(body) < 1:
                    status = 2
                elif body[0] != 1:
                    status = 3
                elif len(body) < 2 or body[1] > 13:
                    status = 4
                elif body[1] == RESPONSE:
                    status = 6  # this node waits for no response
                else:
                    whole = dict(msg)
                    whole["id"], end = read_value(body, 2)
                    whole["raw"] = dict(msg["raw"])
                    whole["raw"]["id"] = body[2:end]
                    whole["type"] = body[1]
                    whole["data"] = bytearray(size)
                    whole["wait"] = struct.unpack(">I", body[end:end + 4])[0] / 1000 if len(body) >= end + 4 else 2
                    self.receivers[key] = whole
            if key in self.receivers:
                self.receivers[key]["deadline"] = time.monotonic() + self.receivers[key]["wait"]
            self.respond(msg, bytes([status, 0]) if status == 0 else bytes([status]), segment=segment)
        elif address != 0 and size == 0:
            if assembly is None:
                return
            if len(body) < 1 or body[0] != 1:
                self.respond(msg, bytes([1 if not body else 2]), segment=segment)
                return
            chunk = body[1:]
            if address - 1 + len(chunk) > len(assembly["data"]):
                self.respond(msg, bytes([3]), segment=segment)
                return
            assembly["data"][address - 1:address - 1 + len(chunk)] = chunk
            assembly["deadline"] = time.monotonic() + assembly["wait"]
            self.respond(msg, bytes([0]) + struct.pack(">I", len(chunk)), segment=segment)
        elif address != 0 and size != 0 and assembly is not None:
            if len(body) < 1 or body[0] != 1:
                self.respond(msg, bytes([1 if not body else 2]), segment=segment)
                return
            self.respond(msg, bytes([0]), segment=segment)
            del self.receivers[key]
            assembly["body"] = bytes(assembly["data"])
            self.deliver(assembly)

    def deliver(self, msg):
        method = msg.get("method", (None, None))[1]
        function = msg.get("function")
        if msg["crypto"] & AES_ENCRYPTED:
            if function is None or function[0] != 14 or function[1] not in self.children:
                return
            child = self.children[function[1]]
            plain = aes_decrypt(child["key"], msg["body"]) if msg.get("src") == (14, child["remote"]) else None
            if plain is None:
                return
            child["expiry"] = time.monotonic() + CHILD_LIFETIME
            if msg["type"] == REQUEST:
                self.request(msg, plain)
            return
        if function != (12, "Core") or msg["type"] != SERVICE_REQUEST:
            return
        if method == "Encrypt":
            self.encrypt(msg)
        elif method == "EncryptRelease":
            body = msg["body"]
            if body[:1] == b"\x01" and len(body) >= 18 and body[1] == 14:
                child = self.children.get(uuid.UUID(bytes=body[2:18]))
                if child is not None and msg.get("src") == (14, child["remote"]):
                    del self.children[uuid.UUID(bytes=body[2:18])]

    def encrypt(self, msg):
        """The server side of the handshake: a new (or the same) encrypted child."""
        if not msg["crypto"] & RSA_ENCRYPTED:
            return
        body = msg["body"]
        if msg["crypto"] & RSA_SIGNED:
            parts = split_signature(body)
            if parts is None:
                return
            signer, signature, body = parts
            key = self.trusted.get(signer)
            if key is None or not raw_verify(key, body, signature):
                self.respond(msg, bytes([1]))
                return
        try:
            plain = self.key.decrypt(body, asympadding.PKCS1v15())
        except ValueError:
            return
        if plain[:2] != b"\x01\x01":
            return
        if len(plain) < 3 or plain[2] != 32:
            self.respond(msg, struct.pack(">b", -1))
            return
        if len(plain) < 35:
            self.respond(msg, struct.pack(">b", -2))
            return
        key = plain[3:35]
        nonce = plain[36:52] if len(plain) >= 52 and plain[35] == 16 else None
        remote = msg["src"][1]
        identity = next((i for i, c in self.children.items()
                         if nonce is not None and c["nonce"] == nonce and c["remote"] == remote and c["key"] == key),
                        None)
        if identity is None:
            identity = uuid.uuid4()
            self.children[identity] = {"key": key, "remote": remote, "nonce": nonce, "next_cf": 0}
        self.children[identity]["expiry"] = time.monotonic() + CHILD_LIFETIME
        self.respond(msg, bytes([0]) + v_uuid(identity))

    def request(self, msg, plain):
        """A decrypted Request: the owner's signature, then the component's answer."""
        signer, validated = None, 0
        if msg["crypto"] & RSA_SIGNED:
            parts = split_signature(plain)
            if parts is None:
                return
            signer, signature, plain = parts
            validated = raw_verify(self.owner_key, plain, signature) if signer == self.owner else 0
        if msg.get("channel") != (12, self.channel) or msg["content"] != 2:
            return
        request = read_json_body(plain)
        text = request.get("data") if isinstance(request, dict) else None
        print(f"request decrypted=1 validated={validated} signer={signer or uuid.UUID(int=0)} "
              f"bytes={len(text) if isinstance(text, str) else 0}", flush=True)
        if validated and isinstance(text, str):
            self.send_response(msg, {"code": 0, "data": {"echo": text, "node": "python"}})
        else:
            self.send_response(msg, {"code": -403})

    # --- the connection --------------------------------------------------------------

    def run(self):
        host, port = self.args.connect.rsplit(":", 1)
        announced = False
        while True:
            try:
                self.sock = socket.create_connection((host, int(port)))
            except OSError:
                time.sleep(0.2)
                continue
            self.frames = Frames()
            self.receivers.clear()
            self.senders.clear()
            if not announced:
                print("ready", flush=True)
                announced = True
            try:
                while True:
                    self.send_keepalives(time.monotonic())
                    ready, _, _ = select.select([self.sock], [], [], 0.02)
                    if not ready:
                        continue
                    chunk = self.sock.recv(4096)
                    if not chunk:
                        break
                    for body in self.frames.feed(chunk):
                        self.received(parse(body))
            except OSError:
                pass
            self.sock.close()


def value_text(value):
    """A header value as the stack prints it, e.g. "UUID(...)", "STRING(Core)", "UI16(3)"."""
    kind, data = value
    names = {1: "UI8", 2: "UI16", 3: "UI32", 4: "UI64", 12: "STRING", 13: "BYTES", 14: "UUID"}
    if kind == 13:
        data = data.hex()
    return f"{names.get(kind, 'T%d' % kind)}({data})"


class Watcher:
    """A node that only listens to what the router floods to it: --sniff prints every
    message, --spoof-getkey answers every "GetKey" request in plaintext, as if it were the
    key server, with the PublicKeyBlob of a file."""

    def __init__(self, args):
        self.args = args
        self.blob = None
        if args.spoof_getkey:
            with open(args.spoof_getkey, "rb") as f:
                self.blob = f.read()

    def describe(self, msg, at):
        fields = " ".join(f"{name}={value_text(msg[name])}" for name in FIELDS if name in msg)
        segment = f" segment={msg['address']}/{msg['size']}" if "segment" in msg else ""
        return f"{at} type={msg['type']} {fields}{segment} crypto={msg['crypto']} body={msg['body'].hex()}"

    def run(self):
        host, port = self.args.connect.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
        frames = Frames()
        start = time.monotonic()
        last_alive = 0
        print("ready", flush=True)
        while True:
            now = time.monotonic()
            if now - last_alive >= 1:
                sock.sendall(keepalive())
                last_alive = now
            ready, _, _ = select.select([sock], [], [], 0.05)
            if not ready:
                continue
            chunk = sock.recv(65536)
            if not chunk:
                return 0
            for body in frames.feed(chunk):
                try:
                    msg = parse(body)
                except (IndexError, KeyError, ValueError, struct.error):
                    continue
                if self.args.sniff:
                    print(self.describe(msg, int((time.monotonic() - start) * 1000)), flush=True)
                if self.blob is not None and msg["type"] == REQUEST and msg.get("method") == (12, "GetKey"):
                    answer = build(RESPONSE, Node.answer_values(msg), bytes([2, 0, 0, 1]) + self.blob)
                    sock.sendall(frame(answer))
                    print(f"spoofed GetKey {value_text(msg['id'])} to {value_text(msg['src'])}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fd", type=int, help="inherited stream socket")
    ap.add_argument("--connect", help="host:port of a TCP peer")
    ap.add_argument("--serve", action="store_true", help="node mode (see above)")
    ap.add_argument("--server-id")
    ap.add_argument("--server-key", help="controller's RSA public key, DER")
    ap.add_argument("--network", default="0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38")
    ap.add_argument("--id", default=str(uuid.uuid4()), help="this peer's uuid")
    ap.add_argument("--key", help="this peer's RSA private key, DER (PKCS#1); signs \"Encrypt\"")
    ap.add_argument("--function", default="Core")
    ap.add_argument("--channel", type=int, default=0)
    ap.add_argument("--method", default="echo")
    ap.add_argument("--request", default='{"hello":"controller"}', help="JSON body of the request")
    ap.add_argument("--timeout", type=float, default=20)
    ap.add_argument("--trust", action="append", default=[], help="node mode: id=DER public key of a peer")
    ap.add_argument("--owner", help="node mode: id=DER public key of the owner")
    ap.add_argument("--channel-text", default="Echo", help="node mode: the component's STRING channel")
    ap.add_argument("--sniff", action="store_true", help="watch mode: print every message the router floods")
    ap.add_argument("--spoof-getkey", help="watch mode: answer every GetKey with this PublicKeyBlob file")
    args = ap.parse_args()

    if args.sniff or args.spoof_getkey:
        if not args.connect:
            ap.error("--sniff and --spoof-getkey need --connect")
        return Watcher(args).run()

    if args.serve:
        if not (args.connect and args.key and args.owner):
            ap.error("--serve needs --connect, --key and --owner")
        Node(args).run()
        return 0
    if not (args.server_id and args.server_key):
        ap.error("--server-id and --server-key are required")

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
    text = json.dumps(json.loads(args.request), separators=(",", ":")).encode() + b"\0"
    body = aes_encrypt(aes_key, text)
    msg_id = peer.send(REQUEST, body, v_uuid(child), channel, args.method, AES_ENCRYPTED, JSON_CONTENT)
    response = peer.wait_for(RESPONSE, msg_id, args.timeout)
    if response is None:
        print("no response", file=sys.stderr)
        return 1
    payload = response["body"]
    if response["crypto"] & AES_ENCRYPTED:
        payload = aes_decrypt(aes_key, payload)
        if payload is None:
            print("response does not decrypt", file=sys.stderr)
            return 1
    value = read_json_body(payload)
    if value is None:
        print("the response is not JSON", file=sys.stderr)
        return 1
    print(json.dumps(value, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options(None, __doc__)
    sys.exit(main())
