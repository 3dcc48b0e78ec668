#!/usr/bin/python3
"""Reference values for the crypto facade tests, computed with python3-cryptography.

Usage: crypto_reference.py <a hex> <b hex> <msg hex> <password hex> <salt hex> <iterations>
         <key16 hex> <nonce hex> <aad hex> <plain hex> <wide hex>
Prints name=hex lines: points of a·G, b·G, (a·b)·G, (a+b)·G, (a-b)·G, the ECDH secret of a
with b·G, a signature of msg by a, PBKDF2
(80 bytes), HKDF without salt (42 bytes, info = msg), HMAC (key = salt) and AES-CCM with a
16-byte tag, and the wide integer modulo the group order.
"""
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def key(k):
    return ec.derive_private_key(k % N, ec.SECP256R1())


def point(k):
    return key(k).public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint).hex()


def rs(der):
    r, s = decode_dss_signature(der)
    return (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex()


def main():
    args = sys.argv[1:]
    a, b = int(args[0], 16), int(args[1], 16)
    msg, password, salt = (bytes.fromhex(x) for x in args[2:5])
    iterations = int(args[5])
    key16, nonce, aad, plain = (bytes.fromhex(x) for x in args[6:10])
    wide = int(args[10], 16)

    out = {
        "aG": point(a),
        "bG": point(b),
        "abG": point(a * b),
        "sumG": point(a + b),
        "diffG": point(a - b),
        "ecdh": key(a).exchange(ec.ECDH(), key(b).public_key()).hex(),
        "sigrand": rs(key(a).sign(msg, ec.ECDSA(hashes.SHA256()))),
        "pbkdf2": PBKDF2HMAC(hashes.SHA256(), 80, salt, iterations).derive(password).hex(),
        "hkdf": HKDF(hashes.SHA256(), 42, None, msg).derive(password).hex(),
    }
    mac = hmac.HMAC(salt, hashes.SHA256())
    mac.update(msg)
    out["hmac"] = mac.finalize().hex()
    out["ccm"] = AESCCM(key16, tag_length=16).encrypt(nonce, plain, aad).hex()
    out["reduce"] = (wide % N).to_bytes(32, "big").hex()
    for name, value in out.items():
        print(f"{name}={value}")


if __name__ == "__main__":
    main()
