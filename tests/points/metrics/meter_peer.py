#!/usr/bin/python3
"""Meter interpolation and deltas per slot, as a second opinion for the aggregation.

Reads JSON from stdin: {"data": [[t, v], ...] (slot times in ms, ascending), "slots":
[[start, end], ...], "now": ms}. Writes a JSON array with one delta (or null) per slot.
The meter at a time is the straight line between the last sample at or before it and the
first sample at or after it (no later than now), rounded to f32; a lone later sample is
taken as it is; without a later one there is no value. The delta is the difference of the
two rounded meters, rounded to f32 again.
"""
import bisect
import json
import struct
import sys


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def meter(times, values, target, now):
    after = bisect.bisect_left(times, target)
    if after == len(times) or times[after] > now:
        return None
    before = bisect.bisect_right(times, target) - 1
    if before < 0:
        return f32(values[after])
    tb, ta = times[before], times[after]
    if tb >= ta:
        return f32(values[before])
    vb, va = values[before], values[after]
    return f32(vb + (va - vb) * (target - tb) / (ta - tb))


def main():
    request = json.load(sys.stdin)
    times = [t for t, _ in request["data"]]
    values = [v for _, v in request["data"]]
    now = request["now"]
    out = []
    for start, end in request["slots"]:
        at_end = meter(times, values, end, now)
        at_start = meter(times, values, start, now) if at_end is not None else None
        out.append(None if at_end is None or at_start is None else f32(at_end - at_start))
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
