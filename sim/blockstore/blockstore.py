#!/usr/bin/python3
"""Block storage files of the logic engine read and written apart from the C++ code.

A block's store is one JSON object in "<folder>/<block uuid>.json", indented by one space.
A save goes through "<file>.tmp" (write, fsync, rename, fsync of the folder); a scratch copy
left by a cut save counts only when the file itself is missing and the copy parses as an
object.

  blockstore.py read <file>               (the object, compact, on standard output; exit 1
                                           when there is none)
  blockstore.py write <file> <json object>
"""
import json
import os
import sys


def load(path):
    for candidate in (path, path + ".tmp"):
        try:
            with open(candidate, encoding="utf-8") as f:
                value = json.load(f)
        except (OSError, ValueError):
            if candidate == path and os.path.exists(path):
                return None  # a torn file: the scratch copy never replaces it
            continue
        if isinstance(value, dict):
            return value
        if candidate == path:
            return None
    return None


def save(path, value):
    scratch = path + ".tmp"
    with open(scratch, "w", encoding="utf-8") as f:
        f.write(json.dumps(value, indent=1))
        f.flush()
        os.fsync(f.fileno())
    os.rename(scratch, path)
    folder = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def main(argv):
    if len(argv) == 3 and argv[1] == "read":
        value = load(argv[2])
        if value is None:
            return 1
        print(json.dumps(value, separators=(",", ":"), sort_keys=True))
        return 0
    if len(argv) == 4 and argv[1] == "write":
        value = json.loads(argv[3])
        if not isinstance(value, dict):
            return 2
        save(argv[2], value)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options("blockstore.py read FILE | write FILE JSON", __doc__)
    sys.exit(main(sys.argv))
