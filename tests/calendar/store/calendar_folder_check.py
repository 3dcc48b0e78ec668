"""Reads every ".ics" of a calendar folder with python3-icalendar and checks that its UID has
the file's key as its file key. Prints "ok <files>" or "error: <what>" and exits."""
import os
import re
import sys

import icalendar

KEY = re.compile(r"^[A-Za-z0-9_\-][A-Za-z0-9_.\-]{0,119}$")


def file_key(uid):
    if KEY.match(uid):
        return uid
    h1, h2 = 0x811C9DC5, 0x5AD1E806
    data = uid.encode("utf-16-le")
    for i in range(0, len(data), 2):
        unit = data[i] | (data[i + 1] << 8)
        h1 = ((h1 ^ unit) * 16777619) & 0xFFFFFFFF
        h2 = ((h2 ^ unit) * 0x5BD1E995) & 0xFFFFFFFF
    return "x%08x%08x" % (h1, h2)


def main(folder):
    count = 0
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".ics"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            component = icalendar.Calendar.from_ical(f.read())
        events = [c for c in component.walk() if c.name == "VEVENT"]
        if len(events) != 1:
            return "error: %s holds %d events" % (name, len(events))
        uid = str(events[0].get("UID"))
        key = name[:-4].split("~")[0]
        if file_key(uid) != key:
            return "error: %s has the UID %r" % (name, uid)
        count += 1
    return "ok %d" % count


if __name__ == "__main__":
    print(main(sys.argv[1]))
