#!/usr/bin/python3
"""SPAKE2+ (P-256, SHA-256) and the setup-code verifier, written apart from the C++ code.

The enrollment client (the prover) imports it; the controller's tests run it as an outside
peer. Points come from python3-ecdsa, SHA-256, HKDF, HMAC and PBKDF2 from
python3-cryptography.

Exchange: X = x*G + w0*M, Y = y*G + w0*N, Z = x*(Y - w0*N) = y*(X - w0*M),
V = w1*(Y - w0*N) = y*L. Transcript: context, two empty identities, M, N, X, Y, Z, V, w0, each
behind its 8-byte little-endian length; SHA-256 of it is Ka || Ke; HKDF(Ka, no salt,
"ConfirmationKeys", 32) is KcA || KcB; cA = HMAC(KcA, Y), cB = HMAC(KcB, X).

Setup code: PBKDF2-HMAC-SHA-256 over the 16 code characters, 80 bytes; w0 and w1 are the
40-byte halves modulo the group order, L = w1*G. Session context: SHA-256 of
"VornCore OwnerTrust PAKE v1", the device's short id text, the salt and the iteration count
(u32 little-endian); session key: HKDF(Ke, salt = context, "VornCore OwnerTrust v1 session
key", 32).

  spake2p.py <command> name=value ...   (values in hex unless named otherwise)
    prover-share     w0 x                          -> X
    prover-finish    context w0 w1 x Y cB          -> Z V cA Ke cb_ok sessionkeys
    verifier         context w0 L X y              -> Y Z V cA cB Ke sessionkeys
    derive-code      code=<text> salt iterations=<n>  -> w0 w1 L
    derive-pin       pin=<n> salt iterations=<n>   -> w0 w1 L
    context          a b                           -> context
    session-context  device=<text> salt iterations=<n>  -> context
    session-key      ke context                    -> key
    verifier-file    code=<text> salt iterations=<n>  -> file (the verifier file image)

Verifier file (little-endian): version 1, second version byte 1, salt length S, reserved 0,
u32 iterations, w0 (32), L (65), salt (S), CRC-16 (seed 0x5AC3, the rule of ownertrust.py)
over everything before it.
Each result is printed as a name=hex line.
"""
import hashlib
import hmac as std_hmac
import os
import secrets
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from ecdsa import NIST256p
from ecdsa.ellipticcurve import INFINITY
from ecdsa.keys import VerifyingKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ownertrust"))
from ownertrust import crc16  # noqa: E402

G = NIST256p.generator
ORDER = NIST256p.order

SESSION_TAG = b"VornCore OwnerTrust PAKE v1"
SESSION_KEY_INFO = b"VornCore OwnerTrust v1 session key"
MATTER_CONTEXT_TAG = b"CHIP PAKE V1 Commissioning"
VERIFIER_SEED = 0x5AC3


def decode_point(data):
    """A 65-byte uncompressed (or 33-byte compressed) point; raises on an invalid one."""
    return VerifyingKey.from_string(bytes(data), curve=NIST256p).pubkey.point


def encode_point(point):
    if point == INFINITY:
        raise ValueError("point at infinity")
    return b"\x04" + int(point.x()).to_bytes(32, "big") + int(point.y()).to_bytes(32, "big")


M = decode_point(bytes.fromhex("02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"))
N = decode_point(bytes.fromhex("03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"))


def scalar(data):
    return int.from_bytes(data, "big")


def scalar_bytes(value):
    return (value % ORDER).to_bytes(32, "big")


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def hmac_sha256(key, data):
    mac = hmac.HMAC(key, hashes.SHA256())
    mac.update(data)
    return mac.finalize()


def pbkdf2(password, salt, iterations, length=80):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=length, salt=salt, iterations=iterations).derive(password)


def transcript(context, X, Y, Z, V, w0):
    tt = b""
    for item in (context, b"", b"", encode_point(M), encode_point(N), X, Y, Z, V, w0):
        tt += len(item).to_bytes(8, "little") + item
    return tt


def derive(context, X, Y, Z, V, w0):
    """(cA, cB, Ke) of a transcript."""
    h = hashlib.sha256(transcript(context, X, Y, Z, V, w0)).digest()
    ka, ke = h[:16], h[16:]
    kc = hkdf(ka, None, b"ConfirmationKeys", 32)
    return hmac_sha256(kc[:16], Y), hmac_sha256(kc[16:], X), ke


def session_keys(ke):
    return hkdf(ke, None, b"SessionKeys", 48)


class Prover:
    """The client role: knows w0 and w1."""

    def __init__(self, context, w0, w1, x=None):
        self.context, self.w0, self.w1 = bytes(context), bytes(w0), bytes(w1)
        self.x = bytes(x) if x is not None else scalar_bytes(1 + secrets.randbelow(ORDER - 1))
        self.X = encode_point(scalar(self.x) * G + scalar(self.w0) * M)
        self.ke = None

    def finish(self, Y, cB):
        """(cA, Z, V, cb_ok); Ke is kept only when the verifier's cB holds."""
        base = decode_point(Y) + (-(scalar(self.w0) * N))
        Z = encode_point(scalar(self.x) * base)
        V = encode_point(scalar(self.w1) * base)
        cA, expected_cb, ke = derive(self.context, self.X, bytes(Y), Z, V, self.w0)
        ok = std_hmac.compare_digest(expected_cb, bytes(cB))
        self.ke = ke if ok else None
        return cA, Z, V, ok, ke


def verifier_answer(context, w0, L, X, y):
    """(Y, Z, V, cA, cB, Ke) of the device role with a given y."""
    Y = encode_point(scalar(y) * G + scalar(w0) * N)
    Z = encode_point(scalar(y) * (decode_point(X) + (-(scalar(w0) * M))))
    V = encode_point(scalar(y) * decode_point(L))
    cA, cB, ke = derive(context, X, Y, Z, V, w0)
    return Y, Z, V, cA, cB, ke


def split_w0_w1(ws):
    return scalar_bytes(scalar(ws[:40])), scalar_bytes(scalar(ws[40:]))


def derive_code(code, salt, iterations):
    """(w0, w1, L) of a canonical 16-character setup code."""
    w0, w1 = split_w0_w1(pbkdf2(code.encode("ascii"), salt, iterations))
    return w0, w1, encode_point(scalar(w1) * G)


def derive_pin(pin, salt, iterations):
    w0, w1 = split_w0_w1(pbkdf2(pin.to_bytes(4, "little"), salt, iterations))
    return w0, w1, encode_point(scalar(w1) * G)


def matter_context(a, b):
    return hashlib.sha256(MATTER_CONTEXT_TAG + a + b).digest()


def session_context(device, salt, iterations):
    return hashlib.sha256(SESSION_TAG + device.encode("ascii") + salt + iterations.to_bytes(4, "little")).digest()


def session_key(ke, context):
    return hkdf(ke, context, SESSION_KEY_INFO, 32)


def verifier_file(w0, L, salt, iterations, version=1, version2=1):
    body = struct.pack("<BBBBI", version, version2, len(salt), 0, iterations) + w0 + L + salt
    return body + struct.pack("<H", crc16(VERIFIER_SEED, body))


def main():
    command, args = sys.argv[1], dict(a.split("=", 1) for a in sys.argv[2:])
    hx = lambda name: bytes.fromhex(args[name])
    out = {}
    if command == "prover-share":
        out["X"] = Prover(bytes(32), hx("w0"), bytes(32), hx("x")).X
    elif command == "prover-finish":
        prover = Prover(hx("context"), hx("w0"), hx("w1"), hx("x"))
        cA, Z, V, ok, ke = prover.finish(hx("Y"), hx("cB"))
        out.update(Z=Z, V=V, cA=cA, Ke=ke, cb_ok=b"\x01" if ok else b"\x00", sessionkeys=session_keys(ke))
    elif command == "verifier":
        Y, Z, V, cA, cB, ke = verifier_answer(hx("context"), hx("w0"), hx("L"), hx("X"), hx("y"))
        out.update(Y=Y, Z=Z, V=V, cA=cA, cB=cB, Ke=ke, sessionkeys=session_keys(ke))
    elif command in ("derive-code", "derive-pin"):
        if command == "derive-code":
            w0, w1, L = derive_code(args["code"], hx("salt"), int(args["iterations"]))
        else:
            w0, w1, L = derive_pin(int(args["pin"]), hx("salt"), int(args["iterations"]))
        out.update(w0=w0, w1=w1, L=L)
    elif command == "context":
        out["context"] = matter_context(hx("a"), hx("b"))
    elif command == "session-context":
        out["context"] = session_context(args["device"], hx("salt"), int(args["iterations"]))
    elif command == "verifier-file":
        w0, _, L = derive_code(args["code"], hx("salt"), int(args["iterations"]))
        out["file"] = verifier_file(w0, L, hx("salt"), int(args["iterations"]))
    elif command == "session-key":
        out["key"] = session_key(hx("ke"), hx("context"))
    else:
        sys.exit("unknown command " + command)
    for name, value in out.items():
        print(f"{name}={value.hex()}")


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options("spake2p.py COMMAND [NAME=VALUE ...]", __doc__)
    main()
