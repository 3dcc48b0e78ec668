#!/usr/bin/python3
"""The day-ahead price API on loopback: price-server.py PORT ROOT [CERT KEY].

Answers GET /api/v1/prices/YYYY/MM-DD_SEn.json over HTTPS (HTTP without CERT and KEY) with
the file of that path under ROOT when there is one (hand-made days: 92, 96 or 100 quarters,
malformed elements), else, when ROOT/generate exists, with a day made up in the zone that
ROOT/zone names (a POSIX TZ rule such as "UTC0" or a zone name, read at every request; the
request carries no zone), Stockholm's without it: one element per quarter hour of the local
day (92, 96 or 100 on the changes of daylight-saving time), "time_start" and "time_end" with
their offsets, prices that follow the hour of day; else 404. Every request is appended to
ROOT/requests.log as "<unix ms> <path>", so that tests can check the pacing.
"""
import datetime
import json
import os
import re
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import https_standin  # noqa: E402

PATH = re.compile(r"^/api/v1/prices/(\d{4})/(\d{2})-(\d{2})_SE([1-4])\.json$")
STOCKHOLM = "Europe/Stockholm"
QUARTER_S = 900
# The zone is the process's (TZ), which the request threads share.
ZONE_LOCK = threading.Lock()


def zone_of(root):
    """The zone ROOT/zone names, Stockholm's without one (or one that cannot be read)."""
    try:
        with open(os.path.join(root, "zone")) as f:
            return f.read().strip() or STOCKHOLM
    except (OSError, UnicodeDecodeError):
        return STOCKHOLM


def stamp(seconds):
    """The local time of an instant with its offset, "YYYY-MM-DDTHH:MM:SS+01:00"."""
    local = time.localtime(seconds)
    minutes = local.tm_gmtoff // 60
    return "%s%s%02d:%02d" % (time.strftime("%Y-%m-%dT%H:%M:%S", local), "-" if minutes < 0 else "+",
                              abs(minutes) // 60, abs(minutes) % 60)


def made_day(year, month, day, area, zone):
    """The quarter-hour prices of a local day in the zone; ValueError for a day that is none."""
    following = datetime.date(year, month, day) + datetime.timedelta(days=1)
    with ZONE_LOCK:
        os.environ["TZ"] = zone
        time.tzset()
        start = int(time.mktime((year, month, day, 0, 0, 0, 0, 0, -1)))
        end = int(time.mktime((following.year, following.month, following.day, 0, 0, 0, 0, 0, -1)))
        prices = []
        for instant in range(start, end, QUARTER_S):
            local = time.localtime(instant)
            price = round(0.5 + 0.05 * local.tm_hour + 0.001 * local.tm_min + 0.01 * area, 5)
            prices.append({"SEK_per_kWh": price, "EUR_per_kWh": round(price / 11, 5), "EXR": 11.0,
                           "time_start": stamp(instant), "time_end": stamp(instant + QUARTER_S)})
    return prices


class Handler(https_standin.Handler):
    def do_GET(self):
        root = self.server.root
        self.record()
        path = urllib.parse.urlsplit(self.path).path
        match = PATH.match(path)
        if not match:
            return self.answer(404, b"")
        local = os.path.normpath(os.path.join(root, path.lstrip("/")))
        if local.startswith(root) and os.path.isfile(local):
            with open(local, "rb") as f:
                return self.answer(200, f.read())
        if os.path.exists(os.path.join(root, "generate")):
            year, month, day, area = (int(g) for g in match.groups())
            try:
                return self.answer(200, json.dumps(made_day(year, month, day, area, zone_of(root))).encode())
            except ValueError:
                pass
        return self.answer(404, b"")


if __name__ == "__main__":
    https_standin.serve(Handler)
