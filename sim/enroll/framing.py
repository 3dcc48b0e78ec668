#!/usr/bin/python3
"""Client side of the enrollment framing: the version byte, sealed frames and "OtSeg".

A sealed frame is an 8-byte big-endian counter, the AES-128-CCM ciphertext and a 16-byte
tag. The 13-byte nonce is the direction (1 client to device, 2 device to client), the counter
big-endian and four zero bytes; the additional data is the method name. Session key bytes
0..15 seal client frames, bytes 16..31 open device frames.

A sealed message too large for the carrier travels as [u8 name length][name][frame] cut into
chunks of 445 bytes, each carried as "OtSeg" with the payload [index][count][chunk].

As a module: Channel (seal, open, segments, Reassembler). As a program, for tests:
  framing.py seal <key hex> <first counter> <name> <plain hex> [segment]
      prints "<method> <body hex>" per carrier message the client sends
  framing.py open <key hex> <method>:<body hex> ...
      reads the device's messages in order; prints "<name> <plain hex>" per sealed message
      ("<method> plain <payload hex>" for plain ones); exits 1 on the first refused frame
"""
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESCCM

VERSION = 1
TO_DEVICE = 1
TO_CLIENT = 2
TAG_SIZE = 16
OVERHEAD = 8 + TAG_SIZE
SEGMENT_METHOD = "OtSeg"
SEGMENT_CHUNK = 445
SEGMENTED_MAX = 2048
SEGMENTS_MAX = 5
SEALED_TO_CLIENT = {"OtClaimAck", "OtOwnerAck", "OtInfoRsp", "OtSetNetworkAck", "OtWifiAck", "OtAttest",
                    "OtOwnerProofAck"}


class FramingError(Exception):
    pass


def body(payload):
    """A carrier body: the version byte and the payload."""
    return bytes([VERSION]) + bytes(payload)


def payload(data):
    """The payload of a received body; FramingError for a missing or foreign version."""
    if len(data) < 1 or data[0] != VERSION:
        raise FramingError("version byte")
    return bytes(data[1:])


def nonce(direction, counter):
    return bytes([direction]) + struct.pack(">Q", counter) + bytes(4)


class Channel:
    """The client's end of one sealed channel."""

    def __init__(self, session_key, first_counter=0):
        if len(session_key) != 32:
            raise ValueError("the session key has 32 bytes")
        self._seal = AESCCM(bytes(session_key[:16]), tag_length=TAG_SIZE)
        self._open = AESCCM(bytes(session_key[16:]), tag_length=TAG_SIZE)
        self.counter = first_counter
        self.floor = 0

    def seal(self, name, plaintext):
        """A client-to-device frame; the counter advances."""
        counter = self.counter
        self.counter += 1
        sealed = self._seal.encrypt(nonce(TO_DEVICE, counter), bytes(plaintext), name.encode())
        return struct.pack(">Q", counter) + sealed

    def open(self, name, frame):
        """The plaintext of a device-to-client frame; FramingError for a short, replayed or
        forged frame."""
        if len(frame) < OVERHEAD:
            raise FramingError("short frame")
        (counter,) = struct.unpack(">Q", frame[:8])
        if counter < self.floor:
            raise FramingError("replayed counter %d below %d" % (counter, self.floor))
        try:
            plain = self._open.decrypt(nonce(TO_CLIENT, counter), bytes(frame[8:]), name.encode())
        except Exception as error:
            raise FramingError("authentication") from error
        self.floor = counter + 1
        return plain

    def segments(self, name, plaintext):
        """The "OtSeg" payloads of one sealed message."""
        return segment(name, self.seal(name, plaintext))


def segment(name, frame):
    data = bytes([len(name)]) + name.encode() + bytes(frame)
    if len(data) > SEGMENTED_MAX:
        raise FramingError("segmented message too large")
    count = (len(data) + SEGMENT_CHUNK - 1) // SEGMENT_CHUNK
    if count < 2 or count > SEGMENTS_MAX:
        raise FramingError("%d segments" % count)
    return [bytes([i, count]) + data[i * SEGMENT_CHUNK:(i + 1) * SEGMENT_CHUNK] for i in range(count)]


class Reassembler:
    """Collects "OtSeg" payloads; add() gives (name, frame) after the last one, else None."""

    def __init__(self):
        self.data = None
        self.count = 0
        self.next = 0

    def add(self, seg):
        if len(seg) < 3:
            raise FramingError("short segment")
        index, count, chunk = seg[0], seg[1], seg[2:]
        if self.data is None:
            if index != 0 or not 2 <= count <= SEGMENTS_MAX:
                raise FramingError("first segment")
            self.data, self.count, self.next = b"", count, 0
        if index != self.next or count != self.count:
            raise FramingError("segment order")
        last = index == count - 1
        if len(chunk) > SEGMENT_CHUNK or (not last and len(chunk) != SEGMENT_CHUNK):
            raise FramingError("segment size")
        self.data += chunk
        self.next += 1
        if not last:
            return None
        data, self.data = self.data, None
        n = data[0]
        if not 1 <= n <= 15 or len(data) < 1 + n + OVERHEAD:
            raise FramingError("segmented message layout")
        return data[1:1 + n].decode(), data[1 + n:]


def main(argv):
    if len(argv) >= 5 and argv[0] == "seal":
        channel = Channel(bytes.fromhex(argv[1]), int(argv[2]))
        name, plain = argv[3], bytes.fromhex(argv[4])
        if len(argv) > 5 and argv[5] == "segment":
            for seg in channel.segments(name, plain):
                print(SEGMENT_METHOD, body(seg).hex())
        else:
            print(name, body(channel.seal(name, plain)).hex())
        return 0
    if len(argv) >= 2 and argv[0] == "open":
        channel = Channel(bytes.fromhex(argv[1]))
        reassembler = Reassembler()
        try:
            for item in argv[2:]:
                method, hexbody = item.split(":", 1)
                data = payload(bytes.fromhex(hexbody))
                if method == SEGMENT_METHOD:
                    done = reassembler.add(data)
                    if done:
                        print(done[0], channel.open(*done).hex())
                elif method in SEALED_TO_CLIENT:
                    print(method, channel.open(method, data).hex())
                else:
                    print(method, "plain", data.hex())
        except FramingError as error:
            print("refused", error)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options("framing.py seal KEY COUNTER METHOD HEX [segment] | open KEY METHOD:HEX ...", __doc__)
    sys.exit(main(sys.argv[1:]))
