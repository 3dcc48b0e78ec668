#!/usr/bin/python3
"""The weather forecast API on loopback: weather-server.py PORT ROOT [CERT KEY].

Answers GET /v1/forecast over HTTPS (HTTP without CERT and KEY) once its query is exactly the
controller's: the keys in order, "%.4f" coordinates, the two lists of twelve names,
forecast_days=3, a time zone, timeformat=unixtime and wind_speed_unit=ms; any other query
answers 400. The reply is ROOT/forecast.json as it is when that file exists, else a forecast
made from the machine's clock (72 hours from the current hour, UTC offset 3600). ROOT/status,
when present, holds a status code answered instead (with an empty body). Every request is
appended to ROOT/requests.log as "<unix ms> <path>".
"""
import json
import os
import re
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import https_standin  # noqa: E402

NAMES = ["temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain",
         "snowfall", "wind_speed_10m", "wind_direction_10m", "visibility", "cloud_cover", "uv_index",
         "precipitation_probability"]
KEYS = ["latitude", "longitude", "current", "hourly", "forecast_days", "timezone", "timeformat",
        "wind_speed_unit"]
COORDINATE = re.compile(r"^-?\d+\.\d{4}$")
TIMEZONE = re.compile(r"^[A-Za-z0-9_+/-]{1,63}$")


def query_ok(query):
    pairs = [p.split("=", 1) for p in query.split("&")] if query else []
    if [p[0] for p in pairs] != KEYS or any(len(p) != 2 for p in pairs):
        return False
    values = dict(pairs)
    names = ",".join(NAMES)
    return (COORDINATE.match(values["latitude"]) and COORDINATE.match(values["longitude"])
            and values["current"] == names and values["hourly"] == names
            and values["forecast_days"] == "3" and TIMEZONE.match(values["timezone"])
            and values["timeformat"] == "unixtime" and values["wind_speed_unit"] == "ms")


def made_forecast():
    now = int(time.time())
    hour = now - now % 3600
    hours = [hour + 3600 * i for i in range(72)]
    current = {"time": now - now % 900, "interval": 900}
    hourly = {"time": hours}
    for n, name in enumerate(NAMES):
        current[name] = 10.0 + n
        hourly[name] = [round(10.0 + n + 0.5 * i, 2) for i in range(72)]
    return {"utc_offset_seconds": 3600, "current": current, "hourly": hourly}


class Handler(https_standin.Handler):
    def do_GET(self):
        root = self.server.root
        self.record()
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/v1/forecast":
            return self.answer(404, b"")
        if not query_ok(url.query):
            return self.answer(400, b'{"error":true,"reason":"unexpected query"}')
        status = os.path.join(root, "status")
        if os.path.isfile(status):
            with open(status) as f:
                return self.answer(int(f.read().strip()), b"")
        fixture = os.path.join(root, "forecast.json")
        if os.path.isfile(fixture):
            with open(fixture, "rb") as f:
                return self.answer(200, f.read())
        return self.answer(200, json.dumps(made_forecast()).encode())


if __name__ == "__main__":
    https_standin.serve(Handler)
