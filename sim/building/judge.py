#!/usr/bin/python3
"""The judgement of a building week: judge.py BASELINE_DIR CONTROLLER_DIR OUT_DIR [--check]

Reads each run's trace.csv and record.log (sim/building's harness) and writes OUT_DIR/kpi.md,
OUT_DIR/kpi.json and OUT_DIR/week.png (Debian's matplotlib). With --check it exits 1 when a
functional check fails.

KPIs, for both runs, over the occupied time (building.occupied: weekdays 07:00-18:00 but the
holiday, and the booking):
  discomfort   kelvin-hours of the zone air outside 20-24 degC while occupied
  heating      the zone heater's energy, kWh
  store        the hot-water store's energy, kWh
  cost         the heater's and the store's energy at the day-ahead prices, SEK
  peak         the highest quarter-hour mean of the heater's power, kW
The controller's functional record: its occupied output against the schedule's local times
(07:00 on, 18:00 off on weekdays but the holiday; the booking's start and end), the arrival
error of each occupied start (when the zone first reaches 20.8 degC, against the start), the
alarm's delay after the sensor fault and its clearing, the notification of the alarm (the
key-server stand-in's record of each "SendNotification" in CONTROLLER_DIR/cloud/records: one
after the fault within a minute of the alarm, its title or text naming the alarm, none without
an alarm), the
booking (occupied from its start to its end, the zone at 20 degC or more at its start) and the
controller's restart.
"""
import csv
import datetime
import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import building  # noqa: E402

ARRIVED = 20.8
NOTIFIED_WITHIN_S = 60
OFFICE_LOGIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "office", "Office.logic")


def read_trace(folder):
    rows = []
    with open(os.path.join(folder, "trace.csv")) as f:
        for row in csv.DictReader(f):
            rows.append({k: (v if k == "local" else float(v)) for k, v in row.items()})
    return rows


def read_record(folder):
    events = []
    path = os.path.join(folder, "record.log")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split(" ", 3)
                if len(parts) == 4:
                    events.append((int(parts[0]), parts[3].strip()))
    return events


def read_notifications(folder):
    """The key server's records of the notifications it was sent, in arrival order."""
    records = []
    for path in sorted(glob.glob(os.path.join(folder, "cloud", "records", "notification-*.json"))):
        with open(path) as f:
            records.append(json.load(f))
    return records


def alarm_titles():
    """The titles of the office logic's alarm blocks (type 502)."""
    with open(OFFICE_LOGIC) as f:
        logic = json.load(f)
    return [b["constant"]["Title"] for b in logic["block"] if b["type"] == 502 and b.get("constant", {}).get("Title")]


def when(ms):
    return datetime.datetime.fromtimestamp(ms / 1000.0, datetime.timezone.utc)


def kpis(rows):
    step = (rows[1]["epoch_ms"] - rows[0]["epoch_ms"]) / 1000.0 if len(rows) > 1 else 0.0
    discomfort = heating = store = cost = 0.0
    for r in rows:
        t = when(r["epoch_ms"])
        if building.occupied(t):
            discomfort += (max(0.0, 20.0 - r["air"]) + max(0.0, r["air"] - 24.0)) * step / 3600.0
        heating += r["heater_w"] * step / 3.6e6
        store += r["store_w"] * step / 3.6e6
        cost += (r["heater_w"] + r["store_w"]) * step / 3.6e6 * building.price(t)
    per_quarter = max(1, int(round(900.0 / step))) if step else 1
    peak = 0.0
    for i in range(0, len(rows), per_quarter):
        chunk = rows[i:i + per_quarter]
        peak = max(peak, sum(r["heater_w"] for r in chunk) / len(chunk) / 1000.0)
    return {"discomfort_kh": round(discomfort, 3), "heating_kwh": round(heating, 2), "store_kwh": round(store, 2),
            "cost_sek": round(cost, 2), "peak_kw": round(peak, 2), "step_s": step,
            "days": round(len(rows) * step / 86400.0, 2)}


def occupied_periods(rows):
    """Starts and ends of the occupied time within the run, as epoch ms."""
    periods, start = [], None
    for r in rows:
        on = building.occupied(when(r["epoch_ms"]))
        if on and start is None:
            start = r["epoch_ms"]
        if not on and start is not None:
            periods.append((start, r["epoch_ms"]))
            start = None
    return periods


def functional(rows, events, notifications=None):
    checks = []
    step_ms = rows[1]["epoch_ms"] - rows[0]["epoch_ms"]
    # The occupied output against the occupancy's local times.
    # A restarted controller's outputs start from off and follow the schedule within its first
    # turns: the changes of that first minute are the restart's, not the schedule's.
    restarted = [ms for ms, text in events if text == "controller restarted"]
    changes = [(ms, text.split()[1] == "on") for ms, text in events if text.startswith("occupied ")
               and not any(0 <= ms - r <= 60000 for r in restarted)]
    delays, missing = [], []
    for start, end in occupied_periods(rows):
        for instant, state in ((start, True), (end, False)):
            found = [ms for ms, on in changes if on == state and instant - step_ms <= ms <= instant + 3600000]
            if found:
                delays.append((found[0] - instant) / 1000.0)
            else:
                missing.append(when(instant).astimezone(building.ZONE).strftime("%a %H:%M"))
    spurious = len(changes) - len(delays)
    checks.append({"name": "schedule changes on time", "count": len(delays),
                   "worst_delay_s": max([abs(d) for d in delays], default=None), "missing": missing,
                   "spurious": spurious, "pass": not missing and spurious == 0 and
                   all(abs(d) <= 60 for d in delays)})
    # The holiday: no occupied output that day; the booking: occupied at its start.
    holiday = [ms for ms, on in changes
               if on and when(ms).astimezone(building.ZONE).date() == building.HOLIDAY]
    checks.append({"name": "holiday honoured", "pass": not holiday, "occupied_on_holiday": len(holiday)})
    # The booking, when the run covers its start: occupied from its start to its end, and the
    # zone in the comfort band by its start.
    start_ms, end_ms = (int(t.timestamp() * 1000) for t in building.BOOKING)
    if rows[0]["epoch_ms"] <= start_ms <= rows[-1]["epoch_ms"]:
        on = [ms for ms, state in changes if state and start_ms - step_ms <= ms <= start_ms + 60000]
        off = [ms for ms, state in changes if not state and end_ms - step_ms <= ms <= end_ms + 60000]
        at_start = min(rows, key=lambda r: abs(r["epoch_ms"] - start_ms))["air"]
        checks.append({"name": "booking honoured", "occupied_at_start": bool(on), "ended": bool(off),
                       "air_at_start": round(at_start, 2), "pass": bool(on) and bool(off) and at_start >= 20.0})
    # Arrival: when the zone first reaches ARRIVED around each occupied start.
    arrivals = []
    by_time = {r["epoch_ms"]: r for r in rows}
    for start, _ in occupied_periods(rows):
        window = [r for r in rows if start - 6 * 3600000 <= r["epoch_ms"] <= start + 3 * 3600000]
        below = [r["epoch_ms"] for r in window if r["air"] < ARRIVED and r["epoch_ms"] <= start]
        after = [r["epoch_ms"] for r in window
                 if r["air"] >= ARRIVED and r["epoch_ms"] > (below[-1] if below else window[0]["epoch_ms"])]
        reached = after[0] if after else None
        if by_time.get(start) and by_time[start]["air"] >= ARRIVED and not below:
            reached = window[0]["epoch_ms"]
        arrivals.append({"start": when(start).astimezone(building.ZONE).strftime("%a %d %H:%M"),
                         "error_min": None if reached is None else round((reached - start) / 60000.0, 1)})
    checks.append({"name": "optimum-start arrival", "arrivals": arrivals})
    # The alarm: on within a minute of the fault, off after it.
    fault = [ms for ms, text in events if text == "sensor fault"]
    back = [ms for ms, text in events if text == "sensor back"]
    alarm_on = [ms for ms, text in events if text == "alarm on"]
    alarm_off = [ms for ms, text in events if text == "alarm off"]
    if fault:
        on = [ms for ms in alarm_on if ms >= fault[0]]
        off = [ms for ms in alarm_off if back and ms >= back[0]]
        delay = (on[0] - fault[0]) / 1000.0 if on else None
        checks.append({"name": "alarm on the sensor fault", "delay_s": delay, "cleared": bool(off),
                       "pass": delay is not None and delay <= 60 and bool(off)})
    # The alarm's notification, as the key server received it: after the fault and within a
    # minute of the alarm, naming it, and none that no alarm caused. The harness notes the
    # alarm when the board reports its lamp, up to a board period after the logic raised it,
    # so a notification may arrive a little before that note (a negative delay).
    if fault and notifications is not None:
        titles = alarm_titles()

        def near(n, ms):
            return abs(n["received"] - ms) <= NOTIFIED_WITHIN_S * 1000

        first = next((n for n in notifications if on and n["received"] >= fault[0] and near(n, on[0])), None)
        delay = (first["received"] - on[0]) / 1000.0 if first else None
        named = bool(first) and any(t in first["title"] or t in first["body"] for t in titles)
        unprompted = [n for n in notifications if not any(near(n, ms) for ms in alarm_on)]
        checks.append({"name": "alarm notified", "sent": len(notifications), "delay_s": delay,
                       "title": first["title"] if first else None, "names_alarm": named,
                       "unprompted": len(unprompted), "pass": first is not None and named and not unprompted})
    restarts = [ms for ms, text in events if text == "controller restarted"]
    if restarts:
        checks.append({"name": "restart from the files", "restarted": when(restarts[0]).isoformat(), "pass": True})
    return checks


def table(base, ctrl):
    lines = ["| KPI | baseline | controller | ratio | aim |", "|---|---:|---:|---:|---|"]
    aims = {"discomfort_kh": "no worse", "heating_kwh": "<= 0.90", "cost_sek": "<= 0.85", "peak_kw": "",
            "store_kwh": ""}
    names = {"discomfort_kh": "discomfort (K.h)", "heating_kwh": "heating energy (kWh)",
             "store_kwh": "store energy (kWh)", "cost_sek": "energy cost (SEK)", "peak_kw": "peak heating (kW)"}
    for key in ("discomfort_kh", "heating_kwh", "store_kwh", "cost_sek", "peak_kw"):
        ratio = ctrl[key] / base[key] if base[key] else float("nan")
        lines.append("| %s | %.2f | %.2f | %.2f | %s |" % (names[key], base[key], ctrl[key], ratio, aims[key]))
    return "\n".join(lines)


def picture(base_rows, ctrl_rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    def series(rows, key):
        return [when(r["epoch_ms"]).astimezone(building.ZONE) for r in rows], [r[key] for r in rows]

    fig, axes = plt.subplots(4, 1, figsize=(14, 12), sharex=True)
    t, _ = series(ctrl_rows, "air")
    occupied = [building.occupied(x) for x in t]
    for ax in axes:
        ax.fill_between(t, 0, 1, where=occupied, transform=ax.get_xaxis_transform(), color="0.92", step="post")
    ax = axes[0]
    ax.axhspan(20, 24, color="green", alpha=0.08)
    ax.plot(*series(base_rows, "air"), label="baseline", color="tab:blue", lw=0.9)
    ax.plot(*series(ctrl_rows, "air"), label="controller", color="tab:red", lw=0.9)
    setpoint = [21.0 if o else 17.0 for o in occupied]
    ax.step(t, setpoint, where="post", label="occupied setpoint", color="k", lw=0.6, ls="--")
    ax.set_ylabel("zone air (degC)")
    ax.legend(loc="upper right", fontsize=8)
    ax = axes[1]
    ax.plot(*series(ctrl_rows, "outdoor"), color="tab:purple", lw=0.9, label="outdoor")
    ax.set_ylabel("outdoor (degC)")
    twin = ax.twinx()
    twin.plot(*series(ctrl_rows, "solar_w"), color="orange", lw=0.6, label="solar gain")
    twin.set_ylabel("solar (W)")
    ax = axes[2]
    ax.plot(*series(base_rows, "heater_w"), color="tab:blue", lw=0.6, label="baseline")
    ax.plot(*series(ctrl_rows, "heater_w"), color="tab:red", lw=0.6, label="controller")
    ax.set_ylabel("heating (W)")
    ax.legend(loc="upper right", fontsize=8)
    ax = axes[3]
    times = [x for x, _ in zip(*series(ctrl_rows, "air"))]
    ax.plot(times, [building.price(x) for x in times], color="k", lw=0.8, label="price")
    ax.set_ylabel("price (SEK/kWh)")
    twin = ax.twinx()
    twin.plot(*series(base_rows, "store_w"), color="tab:blue", lw=0.6, label="store, baseline")
    twin.plot(*series(ctrl_rows, "store_w"), color="tab:red", lw=0.6, label="store, controller")
    twin.set_ylabel("store element (W)")
    twin.legend(loc="upper right", fontsize=8)
    axes[-1].xaxis.set_major_formatter(mdates.DateFormatter("%a %d %H:%M", tz=building.ZONE))
    fig.suptitle("Building week: baseline thermostat and controller on the same zone (shaded: occupied)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    base_dir, ctrl_dir, out = argv[1:4]
    base_rows, ctrl_rows = read_trace(base_dir), read_trace(ctrl_dir)
    base, ctrl = kpis(base_rows), kpis(ctrl_rows)
    checks = functional(ctrl_rows, read_record(ctrl_dir), read_notifications(ctrl_dir))
    os.makedirs(out, exist_ok=True)
    result = {"baseline": base, "controller": ctrl, "functional": checks}
    with open(os.path.join(out, "kpi.json"), "w") as f:
        json.dump(result, f, indent=1)
    text = table(base, ctrl) + "\n\n" + "\n".join(
        "- %s: %s" % (c["name"], ", ".join("%s %s" % (k, v) for k, v in c.items() if k != "name")) for c in checks)
    with open(os.path.join(out, "kpi.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    picture(base_rows, ctrl_rows, os.path.join(out, "week.png"))
    failed = [c["name"] for c in checks if c.get("pass") is False]
    print("functional checks: %d passed, %d failed%s" % (
        sum(1 for c in checks if c.get("pass") is True), len(failed), (": " + ", ".join(failed)) if failed else ""))
    return 1 if failed and "--check" in argv else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
