#!/usr/bin/python3
"""owner_rotation: an owner's key rotation (the OwnerTransfer instruction), built and signed
apart from the controller's C++.

  owner_rotation.py --device <uuid> --owner <uuid> --mail <text> --key-blob <file>
                    --sign-with <private key DER> --out <file>
                    [--scheme 1|2] [--expires <s>] [--time <s>] [--identifier <uuid>]

The new key (--key-blob) is a PublicKeyBlob of the owner's uuid; the instruction is signed
with the current owner key (--sign-with, PKCS#1 RSAPrivateKey DER) by wcom_peer's raw RSA:
PKCS#1 v1.5 over the bare SHA-256 digest, without DigestInfo. The scheme defaults to the
signing key's size (1: 128-byte signature, 2: 256-byte). The bytes go to --out.

OwnerTransfer, 389 + K bytes, little-endian: kind 1 (u8), identifier (16), deviceId (16),
newOwnerId (16), newOwnerMail (64, NUL-padded), zero (1), K (u16), key (K), time (u64 s),
expiresAt (u64 s, 0 never), scheme (u8), signature (256, scheme 1 uses the first 128).
The signature covers "VornOwnerXfer1" and the bytes from kind through expiresAt.
"""

import argparse
import os
import struct
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.hazmat.primitives import serialization  # noqa: E402

from wcom_peer import raw_sign  # noqa: E402

PREFIX = b"VornOwnerXfer1"
SIGNATURE_FIELD = 256


def signed_part(device, owner, mail, key_blob, when, expires, identifier):
    mail_field = mail.encode().ljust(64, b"\0")[:64] + b"\0"
    return (bytes([1]) + identifier + device + owner + mail_field + struct.pack("<H", len(key_blob)) + key_blob +
            struct.pack("<QQ", when, expires))


def build(args):
    with open(args.key_blob, "rb") as f:
        key_blob = f.read()
    with open(args.sign_with, "rb") as f:
        key = serialization.load_der_private_key(f.read(), password=None)
    identifier = uuid.UUID(args.identifier).bytes if args.identifier else uuid.uuid4().bytes
    part = signed_part(uuid.UUID(args.device).bytes, uuid.UUID(args.owner).bytes, args.mail, key_blob, args.time,
                       args.expires, identifier)
    signature = raw_sign(key, PREFIX + part)
    scheme = args.scheme or (1 if len(signature) == 128 else 2)
    return part + bytes([scheme]) + signature.ljust(SIGNATURE_FIELD, b"\0")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--device", required=True)
    parser.add_argument("--owner", required=True)
    parser.add_argument("--mail", required=True)
    parser.add_argument("--key-blob", required=True)
    parser.add_argument("--sign-with", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--scheme", type=int, default=0)
    parser.add_argument("--expires", type=int, default=0)
    parser.add_argument("--time", type=int, default=int(time.time()))
    parser.add_argument("--identifier")
    args = parser.parse_args()
    with open(args.out, "wb") as f:
        f.write(build(args))


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options(None, __doc__)
    main()
