#!/usr/bin/python3
"""MCP access manifests and bearer tokens as an owner makes them, outside the controller.

    mcpmanifest.py jobs FILE      runs a JSON list of jobs:
      {"manifest": {...}, "out": PATH, "key": PEM, "encoding": "base64url"|"base64"}
          writes the manifest with "signature" (when a key is given) over its transcript.
          A token entry may carry "secret" (64 hex digits) instead of "hash": the hash is
          its SHA-256.
      {"token": [MANIFEST_ID, SECRET_HEX], "out": PATH}
          writes the bearer token: base64url of the id and the secret, without padding.
      {"transcript": {...}, "out": PATH}
          writes the bare transcript bytes.

The transcript: "VornMcpManifest1", v (u8), manifest id (16), version (u32 LE), signer id
(16), site count (u8), token count (u8); per site the name zero-padded to 48 bytes and the
network id (16); per token the hash (32), scope (u32 LE), expiresAt (u64 LE) and the label
zero-padded to 48 bytes. The owner signs SHA-256 of it with PKCS#1 v1.5, no DigestInfo.
"""

import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import uuid

MAGIC = b"VornMcpManifest1"


def padded(text):
    raw = text.encode()
    if len(raw) > 48:
        raise ValueError("name longer than 48 bytes")
    return raw.ljust(48, b"\0")


def with_hashes(manifest):
    out = dict(manifest)
    tokens = []
    for token in manifest.get("tokens", []):
        token = dict(token)
        if "secret" in token:
            token["hash"] = hashlib.sha256(bytes.fromhex(token.pop("secret"))).hexdigest()
        tokens.append(token)
    if "tokens" in manifest:
        out["tokens"] = tokens
    return out


def transcript(m):
    sites = m["sites"]
    tokens = m.get("tokens", [])
    data = MAGIC + struct.pack("<B", m["v"] & 0xFF) + uuid.UUID(m["manifestId"]).bytes
    data += struct.pack("<I", m["version"] & 0xFFFFFFFF) + uuid.UUID(m["signerId"]).bytes
    data += struct.pack("<BB", len(sites), len(tokens))
    for site in sites:
        data += padded(site["name"]) + uuid.UUID(site["network"]).bytes
    for token in tokens:
        data += bytes.fromhex(token["hash"]) + struct.pack("<IQ", token["scope"], token.get("expiresAt", 0))
        data += padded(token.get("label", ""))
    return data


def sign(key, covered):
    digest = hashlib.sha256(covered).digest()
    with tempfile.NamedTemporaryFile() as f:
        f.write(digest)
        f.flush()
        done = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-in", f.name], capture_output=True,
                              check=False)
    if done.returncode != 0:
        sys.exit("openssl pkeyutl: " + done.stderr.decode(errors="replace"))
    return done.stdout


def run(job):
    if "token" in job:
        manifest_id, secret = job["token"]
        token = base64.urlsafe_b64encode(uuid.UUID(manifest_id).bytes + bytes.fromhex(secret)).rstrip(b"=")
        return token
    if "transcript" in job:
        return transcript(with_hashes(job["transcript"]))
    manifest = with_hashes(job["manifest"])
    if job.get("key"):
        signature = sign(job["key"], transcript(manifest))
        if job.get("encoding") == "base64":
            manifest["signature"] = base64.b64encode(signature).decode()
        else:
            manifest["signature"] = base64.urlsafe_b64encode(signature).decode().rstrip("=")
    return json.dumps(manifest).encode()


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "jobs":
        sys.exit(__doc__)
    with open(sys.argv[2]) as f:
        jobs = json.load(f)
    for job in jobs:
        with open(job["out"], "wb") as f:
            f.write(run(job))


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options("mcpmanifest.py jobs FILE", __doc__)
    main()
