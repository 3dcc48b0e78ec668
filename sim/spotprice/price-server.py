#!/usr/bin/python3
"""The day-ahead price API on loopback: price-server.py PORT ROOT [CERT KEY].

Answers GET /api/v1/prices/YYYY/MM-DD_SEn.json over HTTPS (HTTP without CERT and KEY) with
the file of that path under ROOT when there is one (hand-made days: 92, 96 or 100 quarters,
malformed elements), else, when ROOT/generate exists, with a day made up for Stockholm's
zone: one element per quarter hour of the local day (92, 96 or 100 on the changes of
daylight-saving time), "time_start" and "time_end" with their offsets, prices that follow
the hour of day; else 404. Every request is appended to ROOT/requests.log as
"<unix ms> <path>", so that tests can check the pacing.
"""
import datetime
import json
import os
import re
import sys
import urllib.parse
import zoneinfo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import https_standin  # noqa: E402

PATH = re.compile(r"^/api/v1/prices/(\d{4})/(\d{2})-(\d{2})_SE([1-4])\.json$")
ZONE = zoneinfo.ZoneInfo("Europe/Stockholm")


def made_day(year, month, day, area):
    start = datetime.datetime(year, month, day, tzinfo=ZONE)
    end = (start + datetime.timedelta(days=1)).replace(tzinfo=ZONE)
    end = datetime.datetime(end.year, end.month, end.day, tzinfo=ZONE)
    instant = start.astimezone(datetime.timezone.utc)
    last = end.astimezone(datetime.timezone.utc)
    prices = []
    while instant < last:
        local = instant.astimezone(ZONE)
        following = (instant + datetime.timedelta(minutes=15)).astimezone(ZONE)
        price = round(0.5 + 0.05 * local.hour + 0.001 * local.minute + 0.01 * area, 5)
        prices.append({"SEK_per_kWh": price, "EUR_per_kWh": round(price / 11, 5), "EXR": 11.0,
                       "time_start": local.isoformat(), "time_end": following.isoformat()})
        instant += datetime.timedelta(minutes=15)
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
                return self.answer(200, json.dumps(made_day(year, month, day, area)).encode())
            except ValueError:
                pass
        return self.answer(404, b"")


if __name__ == "__main__":
    https_standin.serve(Handler)
