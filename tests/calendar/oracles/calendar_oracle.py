#!/usr/bin/python3
"""Independent reading of calendar texts for the comparison tests, one request per line.

  expand<TAB>TZ rule<TAB>DTSTART wall time<TAB>RRULE<TAB>window end wall time
      -> the rule's instances (dateutil) before the window end, each wall time resolved in
         the POSIX zone (a skipped time moved forward by the gap, a repeated one taken at its
         first occurrence), as epoch milliseconds separated by spaces
  ics<TAB>path
      -> the file's first VEVENT read by python3-icalendar as a JSON object
Answers are flushed line by line.
"""
import json
import sys

from dateutil import rrule, tz
import icalendar


def wall(text):
    from datetime import datetime
    return datetime.strptime(text, "%Y%m%dT%H%M%S")


def expand(zone_rule, dtstart, rule, end):
    zone = tz.tzstr(zone_rule)
    start = wall(dtstart)
    limit = wall(end)
    instances = rrule.rrulestr(rule, dtstart=start).replace(until=limit)
    out = []
    for w in instances:
        if w >= limit:
            break
        resolved = tz.resolve_imaginary(w.replace(tzinfo=zone, fold=0))
        out.append(str(int(resolved.timestamp()) * 1000))
    return " ".join(out)


def ics(path):
    with open(path, "rb") as f:
        calendar = icalendar.Calendar.from_ical(f.read())
    event = next(c for c in calendar.walk() if c.name == "VEVENT")
    millis = lambda name: int(event.decoded(name).timestamp()) * 1000
    return json.dumps({
        "uid": str(event.get("UID")),
        "start": millis("DTSTART"),
        "end": millis("DTEND"),
        "summary": str(event.get("SUMMARY")) if "SUMMARY" in event else None,
        "heat": str(event.get("X-VORN-HEAT")),
        "source": str(event.get("X-VORN-SOURCE")) if "X-VORN-SOURCE" in event else None,
    })


for line in sys.stdin:
    fields = line.rstrip("\n").split("\t")
    try:
        answer = expand(*fields[1:]) if fields[0] == "expand" else ics(fields[1])
    except Exception as error:  # reported to the test as its answer
        answer = "error: " + repr(error)
    print(answer, flush=True)
