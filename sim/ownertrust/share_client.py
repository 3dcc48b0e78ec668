#!/usr/bin/python3
"""Share grants, revocations and possession proofs made apart from the C++ code.

The owner's and the recipient's side of device sharing: records are packed here with
struct (integers little-endian) and signed with raw RSA (pow) over a PKCS#1 v1.5 block
holding the bare SHA-256 digest without DigestInfo, as sim/wcom_peer/wcom_peer.py signs.
Private keys are RSA keys in PEM or DER (PKCS#1 or PKCS#8).

  share_client.py grant --key <owner key> --out <file> --device <uuid> --grant-id <uuid>
                        --mail <text> [--recipient <uuid>] [--epoch 0] [--pin <32 hex>]
                        [--scope 1] [--issued 0] [--expires 0] [--kind 1] [--tamper]
  share_client.py revoke --key <owner key> --out <file> --device <uuid> [--grant-id <uuid>]
                         [--epoch 0] [--time 0]      (no --grant-id: revoke all)
  share_client.py proof --key <recipient key> --recipient <uuid> --out <file>
  share_client.py pubder --key <key> --out <file>    (the RSAPublicKey DER)
  share_client.py batch <list.json>     (a JSON list of argument lists, one run)
  share_client.py b64url <file>         (the file's bytes in base64url on standard output)

ShareGrant (416 bytes): kind, grantId, epoch u32, deviceId, recipient, mail (64, NUL-padded),
0, keyPin (16), scope u32, issuedAt u64, expiresAt u64, scheme, signature (256), 5 zero
bytes; signed: "VornOwnerShare1" + bytes 0..153. ShareRevocation (302 bytes): kind,
deviceId, grantId, epoch u32, time u64, scheme, signature (256); signed: "VornOwnerRevoke1"
+ bytes 0..44. Scheme 1 for a 1024-bit key (128 signature bytes), 2 for 2048 bits.
Possession proof: the recipient key's signature over its uuid (16 bytes) followed by its
public key as RSAPublicKey DER.
"""

import argparse
import base64
import hashlib
import json
import os
import struct
import sys
import uuid

from cryptography.hazmat.primitives import serialization

GRANT_PREFIX = b"VornOwnerShare1"
REVOKE_PREFIX = b"VornOwnerRevoke1"


def load_key(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"-----"):
        return serialization.load_pem_private_key(data, password=None)
    return serialization.load_der_private_key(data, password=None)


def raw_sign(key, payload):
    """RSA signature over SHA-256(payload) in a PKCS#1 v1.5 block without DigestInfo."""
    numbers = key.private_numbers()
    n, d = numbers.public_numbers.n, numbers.d
    size = (n.bit_length() + 7) // 8
    digest = hashlib.sha256(payload).digest()
    block = b"\x00\x01" + b"\xff" * (size - 3 - len(digest)) + b"\x00" + digest
    return pow(int.from_bytes(block, "big"), d, n).to_bytes(size, "big")


def scheme_of(signature):
    return 1 if len(signature) == 128 else 2


def public_der(key):
    return key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)


def uuid_bytes(text):
    return uuid.UUID(text).bytes if text else bytes(16)


def pack_grant(a, scheme, signature):
    mail = a.mail.encode()
    if len(mail) > 64:
        sys.exit("grant: the mail is longer than 64 bytes")
    pin = bytes.fromhex(a.pin) if a.pin else bytes(16)
    return struct.pack("<B16sI16s16s64sB16sIQQB256s5s", a.kind, uuid_bytes(a.grant_id), a.epoch,
                       uuid_bytes(a.device), uuid_bytes(a.recipient), mail, 0, pin, a.scope, a.issued, a.expires,
                       scheme, signature, bytes(5))


def command_grant(a):
    key = load_key(a.key)
    size = key.key_size // 8
    unsigned = pack_grant(a, 1 if size == 128 else 2, bytes(256))
    signature = raw_sign(key, GRANT_PREFIX + unsigned[:154])
    if a.tamper:
        signature = bytes([signature[0] ^ 1]) + signature[1:]
    return pack_grant(a, scheme_of(signature), signature.ljust(256, b"\0"))


def pack_revoke(a, scheme, signature):
    return struct.pack("<B16s16sIQB256s", 1, uuid_bytes(a.device), uuid_bytes(a.grant_id), a.epoch, a.time, scheme,
                       signature)


def command_revoke(a):
    key = load_key(a.key)
    unsigned = pack_revoke(a, 1 if key.key_size == 1024 else 2, bytes(256))
    signature = raw_sign(key, REVOKE_PREFIX + unsigned[:45])
    return pack_revoke(a, scheme_of(signature), signature.ljust(256, b"\0"))


def command_proof(a):
    key = load_key(a.key)
    return raw_sign(key, uuid_bytes(a.recipient) + public_der(key))


def command_pubder(a):
    return public_der(load_key(a.key))


def parser():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = p.add_subparsers(dest="command", required=True)
    grant = commands.add_parser("grant")
    for name in ("--key", "--out", "--device", "--grant-id", "--mail"):
        grant.add_argument(name, required=True)
    grant.add_argument("--recipient", default="")
    grant.add_argument("--pin", default="")
    for name, default in (("--epoch", 0), ("--scope", 1), ("--issued", 0), ("--expires", 0), ("--kind", 1)):
        grant.add_argument(name, type=int, default=default)
    grant.add_argument("--tamper", action="store_true")
    grant.set_defaults(run=command_grant)
    revoke = commands.add_parser("revoke")
    for name in ("--key", "--out", "--device"):
        revoke.add_argument(name, required=True)
    revoke.add_argument("--grant-id", default="")
    revoke.add_argument("--epoch", type=int, default=0)
    revoke.add_argument("--time", type=int, default=0)
    revoke.set_defaults(run=command_revoke)
    proof = commands.add_parser("proof")
    for name in ("--key", "--recipient", "--out"):
        proof.add_argument(name, required=True)
    proof.set_defaults(run=command_proof)
    pubder = commands.add_parser("pubder")
    for name in ("--key", "--out"):
        pubder.add_argument(name, required=True)
    pubder.set_defaults(run=command_pubder)
    batch = commands.add_parser("batch")
    batch.add_argument("list")
    b64 = commands.add_parser("b64url")
    b64.add_argument("file")
    return p


def run(args):
    data = args.run(args)
    with open(args.out, "wb") as f:
        f.write(data)


def main():
    p = parser()
    args = p.parse_args()
    if args.command == "b64url":
        with open(args.file, "rb") as f:
            print(base64.urlsafe_b64encode(f.read()).decode())
    elif args.command == "batch":
        with open(args.list) as f:
            for arguments in json.load(f):
                run(p.parse_args(arguments))
    else:
        run(args)


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options(None, __doc__)
    main()
