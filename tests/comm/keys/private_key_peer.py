#!/usr/bin/python3
"""An independent writer and reader of locked private key files, for the key tests.

  private_key_peer.py lock <out> <id> <der> <lock type> <secret file> [iterations]
  private_key_peer.py unlock <in> <secret file> <out der>

Lock type 1 derives the AES key with PBKDF2-HMAC-MD5 over the 32 wrap-key bytes (1024
iterations), lock type 2 with PBKDF2-HMAC-SHA256 over the passphrase; AES-256-CBC with
PKCS#7 is openssl's.
"""
import hashlib
import os
import struct
import subprocess
import sys
import uuid


def crc16(seed, data):
    reg = seed
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return seed & ~reg & 0xFFFF


def derive(lock_type, secret, salt, iterations):
    if lock_type == 1:
        return hashlib.pbkdf2_hmac("md5", secret, salt, 1024, 32)
    return hashlib.pbkdf2_hmac("sha256", secret, salt, iterations, 32)


def openssl(args, data):
    return subprocess.run(["openssl", "enc", "-aes-256-cbc"] + args, input=data,
                          capture_output=True, check=True).stdout


def lock(out, key_id, der_file, lock_type, secret_file, iterations=10000):
    der = open(der_file, "rb").read()
    secret = open(secret_file, "rb").read()
    salt, iv = os.urandom(64), os.urandom(16)
    key = derive(lock_type, secret, salt, iterations)
    cipher = openssl(["-K", key.hex(), "-iv", iv.hex()], der)
    body = uuid.UUID(key_id).bytes + bytes([0, 1, lock_type]) + struct.pack(">HH", 2048 if len(der) > 700 else 1024, len(cipher))
    body += cipher + iv + salt
    if lock_type == 2:
        body += struct.pack(">I", iterations)
    blob = struct.pack(">BH", 3, len(body)) + body + struct.pack(">H", crc16(0xFAFA, body))
    open(out, "wb").write(blob)


def unlock(path, secret_file, out):
    blob = open(path, "rb").read()
    version, n = struct.unpack(">BH", blob[:3])
    body = blob[3:3 + n]
    assert struct.unpack(">H", blob[3 + n:5 + n])[0] == crc16(0xFAFA, body), "crc"
    at = 16
    mail_length = body[at]
    at += 1 + mail_length + 1  # mail, key type
    lock_type = body[at]
    _, length = struct.unpack(">HH", body[at + 1:at + 5])
    at += 5
    cipher = body[at:at + length]
    at += length
    iv, salt = body[at:at + 16], body[at + 16:at + 80]
    iterations = struct.unpack(">I", body[at + 80:at + 84])[0] if lock_type == 2 else 1024
    key = derive(lock_type, open(secret_file, "rb").read(), salt, iterations)
    open(out, "wb").write(openssl(["-d", "-K", key.hex(), "-iv", iv.hex()], cipher))


if __name__ == "__main__":
    if sys.argv[1] == "lock":
        lock(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6],
             *(int(a) for a in sys.argv[7:]))
    else:
        unlock(sys.argv[2], sys.argv[3], sys.argv[4])
