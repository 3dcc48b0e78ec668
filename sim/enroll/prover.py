#!/usr/bin/python3
"""The enrollment client (the prover): the client side of the whole enrollment exchange,
written apart from the C++ code on spake2p.py (SPAKE2+ and the setup code) and framing.py
(sealed frames and "OtSeg").

Transport. The prover speaks through any object with two methods:

    send(method: str, body: bytes) -> None
        hands one carrier message to the device (body = version byte + payload);
    receive() -> (method: str, body: bytes) or None
        the device's next message, or None when nothing more came (a time-out, or the
        device answered nothing).

PipeTransport (below) is the line protocol of the in-process tests; a carrier over the cloud
router wraps its own session the same way. Example:

    prover = Prover(transport, code="0123456789ABCDEF", device="a3d1e733-0000-...", mtu=2048)
    prover.connect()                          # OtParams, OtPake1, OtPake3, the attest ping
    status, owner = prover.claim(blob_bytes)  # OtClaim with an owner key blob
    prover.owner_add(blob), prover.owner_remove(uuid16), prover.owner_proof(uuid16, pem)
    prover.info(), prover.attest(), prover.set_network(uuid16), prover.wifi(ssid, phrase)

Every method returns the device's answer; a missing or malformed answer raises NoReply or
ProtocolError. The device id (its 36-character uuid text) is needed for the PAKE context (its
short form: the first 8 and the last 12 hex digits) and for owner proofs.

Messages (payloads after the version byte, integers big-endian):
  OtParams -> OtParamsRsp [S][salt][u32 iterations] | OtStatus [2 back-off, 3 not provisioned]
  OtPake1 [X 65] -> OtPake2 [Y 65][cB 32]
  OtPake3 [cA 32] -> OtStatus [0], then sealed OtAttest [00 00 00 00] | OtStatus [1]
  sealed: OtClaim [blob] -> OtClaimAck [status][uuid]; OtOwnerAdd [blob] and
  OtOwnerRemove [uuid] -> OtOwnerAck [status][uuid]; OtSetNetwork [uuid] -> OtSetNetworkAck
  [status]; OtWifiConnect [n][ssid][m][phrase] -> OtWifiAck [2]; OtAttestReq -> OtAttest
  [u16 C][cert][u16 0]; OtInfo -> OtInfoRsp; OtOwnerProof [uuid][u16 G][signature] ->
  OtOwnerProofAck [status].
Owner proof: the signature (PKCS#1 v1.5 over the bare SHA-256, the owner's key) covers
"VornCore OwnerTrust v1 owner proof", the device uuid, the owner uuid and
HMAC-SHA-256(session key, the same label).

As a program (the tests' peer):
  prover.py pipe --code <code> --device <uuid text> [--mtu 448]
reads commands from standard input, one per line, and answers each with "DONE <json>":
  connect [<code>] | params | pake [--cA-flip]
  claim <blob file> | owner-add <blob file> | owner-remove <uuid> | info | attest
  set-network <hex> | wifi <ssid> <phrase> | proof <uuid> <private key> [<hmac key hex>]
  sealed <name> <plain hex> | plain <name> <payload hex> | session-key
While a command runs, the prover writes "SEND <method> <body hex>" for each message and reads
one line "REPLY <method>:<body hex> ..." (the device's messages, none when it sent nothing).
"""
import json
import os
import struct
import sys
import uuid as uuidlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ownertrust"))

import framing  # noqa: E402
import spake2p  # noqa: E402
from ownertrust import sign  # noqa: E402

PROOF_LABEL = b"VornCore OwnerTrust v1 owner proof"


class NoReply(Exception):
    pass


class ProtocolError(Exception):
    pass


def short_id(device):
    """The short text of a device id: the first 8 and the last 12 hex digits."""
    text = str(uuidlib.UUID(device))
    return text[:8] + "-" + text[24:]


class Prover:
    def __init__(self, transport, code, device, mtu=448):
        self.transport = transport
        self.code = code
        self.device = str(uuidlib.UUID(device))
        self.mtu = mtu
        self.channel = None
        self.session_key = None
        self.reassembler = framing.Reassembler()

    # ---- plain messages ----

    def send_plain(self, name, payload=b""):
        self.transport.send(name, framing.body(payload))

    def receive(self):
        """The device's next message as (name, payload); sealed messages opened, segments
        reassembled. NoReply when nothing came."""
        while True:
            got = self.transport.receive()
            if got is None:
                raise NoReply("no reply")
            method, body = got
            payload = framing.payload(body)
            if method == framing.SEGMENT_METHOD:
                done = self.reassembler.add(payload)
                if done is None:
                    continue
                name, frame = done
                return name, self._open(name, frame)
            if method in framing.SEALED_TO_CLIENT:
                return method, self._open(method, payload)
            return method, payload

    def _open(self, name, frame):
        if self.channel is None:
            raise ProtocolError("sealed %s before the channel is up" % name)
        return self.channel.open(name, frame)

    def expect(self, *names):
        name, payload = self.receive()
        if name not in names:
            raise ProtocolError("expected %s, got %s %s" % ("/".join(names), name, payload.hex()))
        return name, payload

    def params(self):
        """("params", salt, iterations) or ("status", s)."""
        self.channel = self.session_key = None
        self.send_plain("OtParams")
        name, payload = self.expect("OtParamsRsp", "OtStatus")
        if name == "OtStatus":
            return "status", payload[0]
        n = payload[0]
        if len(payload) != 1 + n + 4:
            raise ProtocolError("OtParamsRsp of %d bytes" % len(payload))
        return "params", payload[1:1 + n], struct.unpack(">I", payload[1 + n:])[0]

    def pake(self, salt, iterations, code=None, flip_confirmation=False):
        """Runs OtPake1 and OtPake3: the OtStatus byte (0 with the channel up and the attest
        ping checked)."""
        context = spake2p.session_context(short_id(self.device), salt, iterations)
        w0, w1, _ = spake2p.derive_code(code or self.code, salt, iterations)
        prover = spake2p.Prover(context, w0, w1)
        self.send_plain("OtPake1", prover.X)
        _, answer = self.expect("OtPake2")
        if len(answer) != 97:
            raise ProtocolError("OtPake2 of %d bytes" % len(answer))
        cA, _, _, ok, ke = prover.finish(answer[:65], answer[65:])
        if flip_confirmation:
            cA = bytes([cA[0] ^ 1]) + cA[1:]
        self.send_plain("OtPake3", cA)
        _, status = self.expect("OtStatus")
        if status[0] != 0:
            return status[0]
        if not ok:
            raise ProtocolError("the device's confirmation cB does not hold")
        self.session_key = spake2p.session_key(ke, context)
        self.channel = framing.Channel(self.session_key)
        _, ping = self.expect("OtAttest")
        if ping != bytes(4):
            raise ProtocolError("attest ping %s" % ping.hex())
        return 0

    def connect(self, code=None):
        """OtParams and the PAKE: 0 with the channel up, else the OtStatus byte."""
        got = self.params()
        if got[0] == "status":
            return got[1]
        return self.pake(got[1], got[2], code)

    # ---- sealed messages ----

    def send_sealed(self, name, plaintext):
        """Sends whole when the frame fits the MTU, else as "OtSeg" segments."""
        if self.channel is None:
            raise ProtocolError("no channel")
        if len(plaintext) + framing.OVERHEAD <= self.mtu:
            self.transport.send(name, framing.body(self.channel.seal(name, plaintext)))
            return
        for segment in self.channel.segments(name, plaintext):
            self.transport.send(framing.SEGMENT_METHOD, framing.body(segment))

    def request(self, name, plaintext, reply):
        self.send_sealed(name, plaintext)
        return self.expect(reply)[1]

    def _status_uuid(self, payload):
        if len(payload) != 17:
            raise ProtocolError("status and uuid of %d bytes" % len(payload))
        return payload[0], payload[1:]

    def claim(self, blob):
        return self._status_uuid(self.request("OtClaim", blob, "OtClaimAck"))

    def owner_add(self, blob):
        return self._status_uuid(self.request("OtOwnerAdd", blob, "OtOwnerAck"))

    def owner_remove(self, owner):
        return self._status_uuid(self.request("OtOwnerRemove", owner, "OtOwnerAck"))

    def set_network(self, network):
        return self.request("OtSetNetwork", network, "OtSetNetworkAck")[0]

    def wifi(self, ssid, phrase):
        ssid, phrase = ssid.encode(), phrase.encode()
        plain = bytes([len(ssid)]) + ssid + bytes([len(phrase)]) + phrase
        return self.request("OtWifiConnect", plain, "OtWifiAck")[0]

    def attest(self):
        """The device's attestation certificate (empty when it has none)."""
        payload = self.request("OtAttestReq", b"", "OtAttest")
        (n,) = struct.unpack(">H", payload[:2])
        if len(payload) != 2 + n + 2 or payload[2 + n:] != bytes(2):
            raise ProtocolError("OtAttest layout")
        return payload[2:2 + n]

    def info(self):
        return parse_info(self.request("OtInfo", b"", "OtInfoRsp"))

    def proof_body(self, owner, session_key=None):
        mac = spake2p.hmac_sha256(session_key or self.session_key, PROOF_LABEL)
        return PROOF_LABEL + uuidlib.UUID(self.device).bytes + bytes(owner) + mac

    def owner_proof(self, owner, private_key, session_key=None):
        """Proves the owner key: the signature is made with the private key file (PEM);
        another session key makes a proof for another exchange."""
        signature = sign(private_key, self.proof_body(owner, session_key))
        plain = bytes(owner) + struct.pack(">H", len(signature)) + signature
        return self.request("OtOwnerProof", plain, "OtOwnerProofAck")[0]


def parse_info(payload):
    """The fields of an "OtInfoRsp"; ProtocolError when it does not read whole."""
    try:
        at = 0
        info = {"device": str(uuidlib.UUID(bytes=payload[0:16])), "network": payload[16:32].hex(),
                "state": payload[32]}
        n = payload[33]
        info["name"] = payload[34:34 + n].decode()
        at = 34 + n
        count = payload[at]
        at += 1
        owners = []
        for _ in range(count):
            owner = {"id": str(uuidlib.UUID(bytes=payload[at:at + 16])), "type": payload[at + 16],
                     "state": payload[at + 17]}
            m = payload[at + 18]
            owner["name"] = payload[at + 19:at + 19 + m].decode()
            if len(payload) < at + 19 + m:
                raise IndexError
            at += 19 + m
            owners.append(owner)
        info["owners"] = owners
        info["capabilities"] = payload[at] if at < len(payload) else None
        if len(payload) > at + 1:
            raise ProtocolError("OtInfoRsp has %d trailing bytes" % (len(payload) - at - 1))
        return info
    except IndexError as error:
        raise ProtocolError("OtInfoRsp cut short") from error


class PipeTransport:
    """The tests' line protocol: "SEND <method> <body hex>" out, one "REPLY <method>:<hex> ..."
    line in per message sent."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.queue = []

    def send(self, method, body):
        self.writer.write("SEND %s %s\n" % (method, bytes(body).hex()))
        self.writer.flush()
        line = self.reader.readline()
        if not line.startswith("REPLY"):
            raise ProtocolError("expected REPLY, got %r" % line)
        for item in line.split()[1:]:
            name, hexbody = item.split(":", 1)
            self.queue.append((name, bytes.fromhex(hexbody)))

    def receive(self):
        return self.queue.pop(0) if self.queue else None


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def run_command(prover, words):
    command, args = words[0], words[1:]
    if command == "connect":
        return {"status": prover.connect(args[0] if args else None)}
    if command == "params":
        got = prover.params()
        if got[0] == "status":
            return {"status": got[1]}
        prover.salt, prover.iterations = got[1], got[2]
        return {"salt": got[1].hex(), "iterations": got[2]}
    if command == "pake":
        return {"status": prover.pake(prover.salt, prover.iterations, flip_confirmation="--cA-flip" in args)}
    if command == "session-key":
        return {"key": prover.session_key.hex()}
    if command in ("claim", "owner-add"):
        call = prover.claim if command == "claim" else prover.owner_add
        status, owner = call(read_file(args[0]))
        return {"status": status, "uuid": str(uuidlib.UUID(bytes=owner))}
    if command == "owner-remove":
        status, owner = prover.owner_remove(uuidlib.UUID(args[0]).bytes)
        return {"status": status, "uuid": str(uuidlib.UUID(bytes=owner))}
    if command == "info":
        return prover.info()
    if command == "attest":
        return {"cert": prover.attest().hex()}
    if command == "set-network":
        return {"status": prover.set_network(bytes.fromhex(args[0]) if args else b"")}
    if command == "wifi":
        return {"status": prover.wifi(args[0], args[1])}
    if command == "proof":
        key = bytes.fromhex(args[2]) if len(args) > 2 else None
        return {"status": prover.owner_proof(uuidlib.UUID(args[0]).bytes, args[1], key)}
    if command in ("sealed", "plain"):
        payload = bytes.fromhex(args[1]) if len(args) > 1 else b""
        if command == "sealed":
            prover.send_sealed(args[0], payload)
        else:
            prover.send_plain(args[0], payload)
        replies = []
        while True:
            try:
                name, plain = prover.receive()
            except NoReply:
                break
            replies.append([name, plain.hex()])
        return {"replies": replies}
    raise ProtocolError("unknown command " + command)


def pipe(argv):
    options = dict(zip(argv[0::2], argv[1::2]))
    transport = PipeTransport(sys.stdin, sys.stdout)
    prover = Prover(transport, options["--code"], options["--device"], int(options.get("--mtu", "448")))
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            result = run_command(prover, words)
        except (NoReply, ProtocolError, framing.FramingError) as error:
            result = {"error": "%s: %s" % (type(error).__name__, error)}
        transport.queue.clear()
        sys.stdout.write("DONE %s\n" % json.dumps(result))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options("prover.py pipe ...", __doc__)
    if len(sys.argv) > 1 and sys.argv[1] == "pipe":
        sys.exit(pipe(sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
