#!/usr/bin/python3
"""Reference hashes of the point bus, written apart from the C++.

Reads a fixture (JSON) describing devices and their points and prints, as JSON, the
devices hash, each device's points hash and the combined points hash: CRC-32 (zlib) of
the compact, key-sorted JSON text (UTF-8, non-ASCII kept) of

  devices: [{"id", "type", "model", "name"}, ...]
  points:  [{"name", "direction", "type", "unit", "description", "mcp", "isPulse",
             "settings", "connections"}, ...]

and the combined hash continued over each points hash as lower-case hex without leading
zeros.
"""
import json
import sys
import zlib


def crc(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return zlib.crc32(text.encode("utf-8"))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        fixture = json.load(f)
    devices = fixture["devices"]
    listing = [{"id": d["id"], "type": d.get("type", "device"), "model": d["model"], "name": d.get("name", "")}
               for d in devices]
    points = []
    for d in devices:
        points.append(crc([{
            "name": p.get("name", ""),
            "direction": p.get("direction", 0),
            "type": p.get("type", 0),
            "unit": p.get("unit", ""),
            "description": p.get("description", ""),
            "mcp": bool(p.get("mcp", False)),
            "isPulse": "pulse" in p,
            "settings": p.get("settings", {}),
            "connections": p.get("connections", []),
        } for p in d["points"]]))
    combined = 0
    for h in points:
        combined = zlib.crc32(format(h, "x").encode("ascii"), combined)
    json.dump({"devices": crc(listing), "points": points, "combined": combined}, sys.stdout)


if __name__ == "__main__":
    main()
