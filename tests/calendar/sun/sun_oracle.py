#!/usr/bin/python3
"""Sunrise and sunset near given instants, by astral and by ephem.

Each input line is "<latitude> <longitude> <unix seconds> <rise 1|0>"; each output line is
"<astral> <ephem>": the unix seconds of the event of that kind nearest to the instant, by each
library ("nan" when it finds none). ephem looks for the sun's centre at -0:50 without
refraction by pressure; astral 1.6 uses its own fixed refraction.
"""
import calendar
import datetime
import math
import sys

import astral
import ephem

ASTRAL = astral.Astral()
EPOCH = ephem.Date("1970/1/1")


def nearest(candidates, at):
    found = [c for c in candidates if c is not None]
    return min(found, key=lambda c: abs(c - at)) if found else math.nan


def by_astral(lat, lon, at, rise):
    day = datetime.datetime.utcfromtimestamp(at).date()
    event = ASTRAL.sunrise_utc if rise else ASTRAL.sunset_utc
    times = []
    for offset in (-1, 0, 1):
        try:
            when = event(day + datetime.timedelta(days=offset), lat, lon)
        except astral.AstralError:
            continue
        times.append(calendar.timegm(when.utctimetuple()) + when.microsecond / 1e6)
    return nearest(times, at)


def by_ephem(lat, lon, at, rise):
    observer = ephem.Observer()
    observer.lat = str(lat)
    observer.lon = str(lon)
    observer.elevation = 0
    observer.pressure = 0
    observer.horizon = "-0:50"
    sun = ephem.Sun()
    times = []
    # Searched from half a day on either side: an event within moments of the start is skipped.
    for start, search in ((at + 43200.0, observer.previous_rising if rise else observer.previous_setting),
                          (at - 43200.0, observer.next_rising if rise else observer.next_setting)):
        try:
            found = search(sun, start=ephem.Date(EPOCH + start / 86400.0), use_center=True)
            times.append((float(found) - float(EPOCH)) * 86400.0)
        except (ephem.AlwaysUpError, ephem.NeverUpError):
            pass
    return nearest(times, at)


for line in sys.stdin:
    fields = line.split()
    if len(fields) != 4:
        continue
    lat, lon, at = float(fields[0]), float(fields[1]), float(fields[2])
    rise = fields[3] == "1"
    print(f"{by_astral(lat, lon, at, rise):.1f} {by_ephem(lat, lon, at, rise):.1f}")
