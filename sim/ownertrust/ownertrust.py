#!/usr/bin/python3
"""Owner keys, certificates and ownership store files made apart from the C++ code.

The controller's tests use it as an outside peer: key pairs come from openssl, public
keys are written as PublicKeyBlob records here, certificates are signed with
`openssl pkeyutl -sign` (PKCS#1 v1.5 over the bare SHA-256 digest, no DigestInfo), and
"owner.trust" files of versions 1 to 3 are written and read with this file's own CRC.

  ownertrust.py key <out.pem> [--bits 2048]
  ownertrust.py blob --out <file> (--key <private key> | --from-blob <PublicKeyBlob>)
                     [--id <uuid>] [--format 3] [--mail <text>] [--type <n>] [--time <n>]
                     [--sign-with <private key> --signer <uuid>] [--tamper]
  ownertrust.py blobs <list.json>           (a JSON list of blob argument lists, one run)
  ownertrust.py store-write <plan.json> [<out>]   (a list of plans, each with its "out")
  ownertrust.py store-read <file>           (JSON on standard output)

PublicKeyBlob (big-endian): u8 format, u16 N, N body bytes, u16 CRC-16 (seed 0xAFAF) of the
body. Body: 16-byte id; formats 2 and 3: u8 mail length and the mail; format 3: u8 key
type; u64 time; u16 key bits; u16 key length and the RSAPublicKey DER; u16 signature bits
(0: unsigned), then the 16-byte signer id and the signature. The signature covers, format 3:
id, mail length, mail, key type, time, DER; format 2: id, time, DER.

A store plan is a JSON object; every field has a default and the header numbers can be
overridden to make broken files:
  version (2), state (0), sequence (1), ownerId (zero uuid), key, cert (blob files),
  module (hex, 64 zero bytes), shares (hex), rights (text, stored with its NUL),
  owners: [{state, blob (file), reserved (0), length (the blob's)}],
  magic ("OTR1"), K, C, M, S, R, N (overrides), extra (hex appended before the CRC),
  crc ("bad" or a number), truncate (bytes cut from the end).
"""

import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import uuid

PUBLIC_KEY_SEED = 0xAFAF
STORE_SEED = 0x5A5A
MAGIC = b"OTR1"
HEADER = {1: 40, 2: 42, 3: 44}


def crc16(seed, data):
    """Reflected CRC-16 (polynomial 0x1021 reflected: 0x8408) from the seed; the result is
    the seed AND NOT the final register (seed 0xFFFF gives CRC-16/X-25)."""
    reg = seed
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return seed & ~reg & 0xFFFF


def openssl(*args, data=None):
    done = subprocess.run(["openssl", *args], input=data, capture_output=True, check=False)
    if done.returncode != 0:
        sys.exit("openssl %s: %s" % (" ".join(args), done.stderr.decode(errors="replace")))
    return done.stdout


def keyform(path):
    with open(path, "rb") as f:
        return "PEM" if f.read(5) == b"-----" else "DER"


def public_der(private_key):
    return openssl("rsa", "-in", private_key, "-inform", keyform(private_key), "-RSAPublicKey_out", "-outform", "DER")


def der_length(data, at):
    first = data[at]
    if first < 0x80:
        return first, at + 1
    count = first & 0x7F
    return int.from_bytes(data[at + 1:at + 1 + count], "big"), at + 1 + count


def modulus_bits(der):
    """Bits of n in an RSAPublicKey SEQUENCE { INTEGER n, INTEGER e }."""
    _, at = der_length(der, 1)
    length, at = der_length(der, at + 1)
    return int.from_bytes(der[at:at + length], "big").bit_length()


def sign(private_key, covered):
    digest = hashlib.sha256(covered).digest()
    with tempfile.NamedTemporaryFile() as f:
        f.write(digest)
        f.flush()
        return openssl("pkeyutl", "-sign", "-inkey", private_key, "-keyform", keyform(private_key), "-in", f.name)


def read_blob(data):
    """The fields of a PublicKeyBlob; raises ValueError for a malformed one."""
    if len(data) < 5:
        raise ValueError("short")
    fmt, size = data[0], struct.unpack(">H", data[1:3])[0]
    if fmt not in (1, 2, 3) or size + 5 > len(data):
        raise ValueError("head")
    body = data[3:3 + size]
    if struct.unpack(">H", data[3 + size:5 + size])[0] != crc16(PUBLIC_KEY_SEED, body):
        raise ValueError("crc")
    at = 16
    blob = {"format": fmt, "id": str(uuid.UUID(bytes=body[:16])), "mail": "", "type": 0}
    if fmt >= 2:
        n = body[at]
        blob["mail"] = body[at + 1:at + 1 + n].decode()
        at += 1 + n
    if fmt == 3:
        blob["type"] = body[at]
        at += 1
    blob["time"], _, der_len = struct.unpack(">QHH", body[at:at + 12])
    at += 12
    blob["der"] = body[at:at + der_len]
    at += der_len
    blob["signed"] = struct.unpack(">H", body[at:at + 2])[0] != 0
    return blob


def write_blob(fmt, key_id, mail, key_type, time, der, signer=None, signature=b""):
    body = key_id
    if fmt >= 2:
        body += bytes([len(mail)]) + mail
    if fmt == 3:
        body += bytes([key_type])
    body += struct.pack(">QHH", time, modulus_bits(der), len(der)) + der
    if signer is None:
        body += struct.pack(">H", 0)
    else:
        body += struct.pack(">H", len(signature) * 8) + signer + signature
    return bytes([fmt]) + struct.pack(">H", len(body)) + body + struct.pack(">H", crc16(PUBLIC_KEY_SEED, body))


def covered_bytes(fmt, key_id, mail, key_type, time, der):
    if fmt == 3:
        return key_id + bytes([len(mail)]) + mail + bytes([key_type]) + struct.pack(">Q", time) + der
    return key_id + struct.pack(">Q", time) + der


def command_key(args):
    openssl("genrsa", "-out", args.out, str(args.bits))


def command_blob(args):
    if args.from_blob:
        with open(args.from_blob, "rb") as f:
            source = read_blob(f.read())
        der = source["der"]
        key_id = args.id or source["id"]
    else:
        der = public_der(args.key)
        key_id = args.id
    if not key_id:
        sys.exit("blob: --id is needed")
    raw_id = uuid.UUID(key_id).bytes
    mail = args.mail.encode()
    signer, signature = None, b""
    if args.sign_with:
        signer = uuid.UUID(args.signer).bytes
        signature = sign(args.sign_with, covered_bytes(args.format, raw_id, mail, args.type, args.time, der))
    if args.tamper:
        der = der[:-6] + bytes([der[-6] ^ 2]) + der[-5:]  # a bit of the modulus, after signing
    with open(args.out, "wb") as f:
        f.write(write_blob(args.format, raw_id, mail, args.type, args.time, der, signer, signature))


def file_bytes(path):
    if not path:
        return b""
    with open(path, "rb") as f:
        return f.read()


def command_store_write(args):
    with open(args.plan) as f:
        plans = json.load(f)
    if isinstance(plans, dict):
        plans["out"] = args.out
        plans = [plans]
    for plan in plans:
        write_store(plan)


def write_store(plan):
    version = plan.get("version", 2)
    key, cert = file_bytes(plan.get("key")), file_bytes(plan.get("cert"))
    module = bytes.fromhex(plan.get("module", "00" * 64))
    shares = bytes.fromhex(plan.get("shares", ""))
    rights = plan["rights"].encode() + b"\0" if plan.get("rights") else b""
    owners = plan.get("owners", [])
    fields = {"K": len(key), "C": len(cert), "M": len(module), "S": len(shares), "R": len(rights)}
    fields["N"] = (len(owners) + 1) if owners or plan.get("state", 0) else 0
    fields.update({k: plan[k] for k in ("K", "C", "M", "S", "R", "N") if k in plan})
    owner_id = uuid.UUID(plan.get("ownerId", str(uuid.UUID(int=0)))).bytes

    out = plan.get("magic", "OTR1").encode()[:4]
    out += struct.pack(">BBHQ", version, plan.get("state", 0), 0, plan.get("sequence", 1)) + owner_id
    out += struct.pack(">HHHH", fields["K"], fields["C"], fields["M"], fields["S"])
    if version >= 2:
        out += struct.pack(">H", fields["R"])
    if version == 3:
        out += struct.pack(">BB", fields["N"], 0)
    out += key + cert + module + shares + rights
    for owner in owners:
        blob = file_bytes(owner.get("blob"))
        out += struct.pack(">BBH", owner.get("reserved", 0), owner.get("state", 1), owner.get("length", len(blob)))
        out += blob
    out += bytes.fromhex(plan.get("extra", ""))
    crc = crc16(STORE_SEED, out[4:])
    if plan.get("crc") == "bad":
        crc ^= 0x0101
    elif isinstance(plan.get("crc"), int):
        crc = plan["crc"]
    out += struct.pack(">H", crc)
    if plan.get("truncate"):
        out = out[:-plan["truncate"]]
    with open(plan["out"], "wb") as f:
        f.write(out)


def read_store(data):
    """The fields of an "owner.trust" image; raises ValueError for one that does not read."""
    if len(data) < 42 or data[:4] != MAGIC:
        raise ValueError("magic or size")
    version, state, _, sequence = struct.unpack(">BBHQ", data[4:16])
    if version not in HEADER:
        raise ValueError("version")
    if struct.unpack(">H", data[-2:])[0] != crc16(STORE_SEED, data[4:-2]):
        raise ValueError("crc")
    k, c, m, s = struct.unpack(">HHHH", data[32:40])
    r = struct.unpack(">H", data[40:42])[0] if version >= 2 else 0
    n = data[42] if version == 3 else (1 if state else 0)
    at = HEADER[version]
    parts = {}
    for name, length in (("key", k), ("cert", c), ("module", m), ("shares", s), ("rights", r)):
        parts[name] = data[at:at + length]
        at += length
    owners = []
    for _ in range(max(n - 1, 0) if version == 3 else 0):
        reserved, owner_state, length = struct.unpack(">BBH", data[at:at + 4])
        blob = read_blob(data[at + 4:at + 4 + length])
        owners.append({"reserved": reserved, "state": owner_state, "length": length, "id": blob["id"],
                       "type": blob["type"], "mail": blob["mail"]})
        at += 4 + length
    if at != len(data) - 2:
        raise ValueError("length")
    record = {"version": version, "state": state, "sequence": sequence,
              "ownerId": str(uuid.UUID(bytes=data[16:32])), "K": k, "C": c, "M": m, "S": s, "R": r, "N": n,
              "module": parts["module"].hex(), "shares": parts["shares"].hex(),
              "rights": parts["rights"].rstrip(b"\0").decode(errors="replace"), "owners": owners, "length": len(data)}
    for name in ("key", "cert"):
        record[name] = read_blob(parts[name]) if parts[name] else None
        if record[name]:
            record[name]["der"] = record[name]["der"].hex()
    return record


def command_store_read(args):
    try:
        record = read_store(file_bytes(args.file))
    except (ValueError, struct.error, IndexError) as e:
        print(json.dumps({"error": str(e)}))
        sys.exit(1)
    print(json.dumps(record, sort_keys=True))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    key = commands.add_parser("key")
    key.add_argument("out")
    key.add_argument("--bits", type=int, default=2048)
    key.set_defaults(run=command_key)
    blob = commands.add_parser("blob")
    blob.add_argument("--out", required=True)
    blob.add_argument("--key")
    blob.add_argument("--from-blob")
    blob.add_argument("--id")
    blob.add_argument("--format", type=int, default=3, choices=(2, 3))
    blob.add_argument("--mail", default="")
    blob.add_argument("--type", type=int, default=0)
    blob.add_argument("--time", type=int, default=0)
    blob.add_argument("--sign-with")
    blob.add_argument("--signer")
    blob.add_argument("--tamper", action="store_true")
    blob.set_defaults(run=command_blob)
    write = commands.add_parser("store-write")
    write.add_argument("plan")
    write.add_argument("out", nargs="?")
    write.set_defaults(run=command_store_write)
    read = commands.add_parser("store-read")
    read.add_argument("file")
    read.set_defaults(run=command_store_read)
    blobs = commands.add_parser("blobs")
    blobs.add_argument("list")
    args = parser.parse_args()
    if args.command == "blobs":
        with open(args.list) as f:
            batch = [parser.parse_args(["blob", *arguments]) for arguments in json.load(f)]
    else:
        batch = [args]
    for one in batch:
        if one.command == "blob" and not (one.key or one.from_blob):
            parser.error("blob needs --key or --from-blob")
        one.run(one)


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options(None, __doc__)
    main()
