#!/usr/bin/python3
"""The judgement of a building week:

  judge.py BASELINE_DIR PROGRAMMED_DIR CONTROLLER_DIR OUT_DIR [--check] [--requires fault,kill,booking]
           [--without NAME=DIR ...]

Reads each run's trace.csv and record.log (sim/building's harness) and writes OUT_DIR/kpi.md,
OUT_DIR/kpi.json and OUT_DIR/week.png (Debian's matplotlib). With --check it exits 1 when a
functional check fails. BASELINE_DIR is the building's programmable thermostat (21 degC
06:00-18:00 on weekdays, 17 degC otherwise), PROGRAMMED_DIR the same thermostat programmed by
hand for the week (the holiday set back, the booking heated from an hour before it), and
CONTROLLER_DIR the controller. Each --without names a run of the controller with one of its
levers taken away (EFFECTS): the lever's net effect is the controller's figures less that run's.
--requires names what the controller's scenario must bring whole into its window (some of
REQUIRABLE): a scenario without one of them fails the check "scenario as required".

KPIs, for each run:
  discomfort   kelvin-hours of the zone air outside 20-24 degC while occupied (building.occupied:
               weekdays 07:00-18:00 but the holiday, and the run's booking, building.booking of the
               window, which opens at the trace's first row)
  heating      the zone heater's energy, kWh
  store        the hot-water store: its element's energy plus the stored heat the run took from
               it (the heat at the start less the heat at the end), kWh
  cost         the heater's and the element's energy at the quarter-hour prices the price
               stand-in serves, plus the stored heat taken at the last day's mean price, SEK
  peak         the highest quarter-hour mean of the heater's power, kW
The controller's functional record, held to its run's scenario (CONTROLLER_DIR/scenario.json, which
the harness writes as the run starts: the window's start and end, the sensor fault's start and end,
the kill and the booking served, each time {"epoch_ms", "local"}, the fault, the kill and the
booking null when the run has none; without it nothing is judged, exit 2). Each check fails when
it has nothing to judge, and each event the scenario brings into the window must be in the record
at its time, the harness's notes within NOTED_MS (the sensor's within a model step after): the
record's first line "controller started", at the window's start; the trace's last step and the
record's last line at the window's end, within a model step; the occupied output against
every change of the occupancy within the run (07:00 on, 18:00 off on weekdays but the holiday; the
booking's start and end); the holiday without occupied output, whenever the window covers its
office hours; the booking served occupied from its start to its end, the zone at 20 degC or more
at its start; the arrival at each occupied start (ARRIVAL_RULE); with the fault, "sensor fault"
and "sensor back" noted, the alarm's delay after the fault and its clearing, the heat while the
sensor is failed (at most the first baseline's plus FAULT_MARGIN_KWH, no quarter hour at full
power) and the notification of the alarm (the key-server stand-in's record of each
"SendNotification" in CONTROLLER_DIR/cloud/records: one after the fault within a minute of the
alarm, its title or text naming the alarm, none without an alarm); hot water served (the store at
or above building.HOT_WATER_MIN whenever water is drawn); with the kill, "controller killed"
and "controller restarted" noted, the schedule's changes after it on time; and no needless heat:
in each stretch of the window with no one there, the heater's energy at most the programmed
thermostat's in the same stretch plus NEEDLESS_MARGIN_KWH.
"""
import csv
import datetime
import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import building  # noqa: E402

ARRIVED = 20.8  # degC: the air has arrived ...
HELD = 20.5  # ... when it stays at or above this ...
HELD_MS = 30 * 60000  # ... for this long
WITH_GAINS_MS = 5 * 60000  # reached this soon after the start: the occupants' gains did it
ARRIVAL_RULE = ("arrival: the first time the air reaches %.1f degC and stays at or above %.1f degC for the next %d "
                "minutes, in minutes against the occupied start (negative is early); when that first happens within "
                "%d minutes after the start, when the occupants' gains start, it is \"reached with the gains\", with "
                "the air of the last row before the start" % (ARRIVED, HELD, HELD_MS // 60000, WITH_GAINS_MS // 60000))
NOTIFIED_WITHIN_S = 60
NOTED_MS = 1000  # the harness's notes of the scenario's events come this close to their time
FAULT_MARGIN_KWH = 0.5
NEEDLESS_MARGIN_KWH = 1.0  # a stretch with no one there: heat beyond the programmed thermostat's
REQUIRABLE = ("fault", "kill", "booking")  # what --requires may ask of the scenario
OFFICE_LOGIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "office", "Office.logic")
STORE = building.Store()
HOUR_MS = 3600000

# The controller's levers, each by the run that lacks it (the harness's script makes these runs).
EFFECTS = {
    "without-holiday": "the holiday set back (without: Monday 26 a working day in the schedule)",
    "heat-from-0600": "the optimum start from 06:45 (without: the heat from 06:00, as the thermostat's program)",
    "without-booking": "the Saturday booking heated (without: no booking served)",
    "without-fault": "the hour of the failed sensor (without: no sensor fault)",
}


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


def read_scenario(folder):
    """The run's scenario.json as epoch ms: {"start", "end", "fault": (start, end) or None,
    "kill" or None, "booking": (start, end) or None}. Raises ValueError when it is missing or not
    the harness's."""
    path = os.path.join(folder, "scenario.json")

    def ms(time):
        if not isinstance(time, dict) or type(time.get("epoch_ms")) is not int:
            raise ValueError("a time without its epoch_ms: %r" % (time,))
        return time["epoch_ms"]

    def interval(pair):
        return None if pair is None else (ms(pair["start"]), ms(pair["end"]))

    try:
        with open(path) as f:
            scenario = json.load(f)
        return {"start": ms(scenario["start"]), "end": ms(scenario["end"]), "fault": interval(scenario["fault"]),
                "kill": None if scenario["kill"] is None else ms(scenario["kill"]),
                "booking": interval(scenario["booking"])}
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise ValueError("%s: %s" % (path, e)) from e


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


_occupied, _prices = {}, {}


def run_booking(rows):
    """The booking of the run with the trace rows: building.booking of its window, which opens
    at its first row."""
    return building.booking(when(rows[0]["epoch_ms"])) if rows else None


def occupied(ms, booked):
    """building.occupied at epoch ms with the run's booking (remembered: every run steps the same
    instants)."""
    if (ms, booked) not in _occupied:
        _occupied[ms, booked] = building.occupied(when(ms), booked)
    return _occupied[ms, booked]


def served_price(ms):
    """building.served_price at epoch ms, remembered by quarter hour."""
    quarter = ms // 900000
    if quarter not in _prices:
        _prices[quarter] = building.served_price(when(quarter * 900000))
    return _prices[quarter]


def local_text(ms):
    return when(ms).astimezone(building.ZONE).strftime("%a %d %H:%M")


def step_ms(rows):
    return rows[1]["epoch_ms"] - rows[0]["epoch_ms"] if len(rows) > 1 else 0.0


def store_start(rows):
    """The store's temperature before the first step (a row holds the state after its step)."""
    first, seconds = rows[0], step_ms(rows) / 1000.0
    draw = STORE.draw_w if occupied(first["epoch_ms"], run_booking(rows)) else 0.0
    k = seconds / STORE.capacity
    return (first["store_c"] - k * (first["store_w"] + 20.0 * STORE.loss - draw)) / (1.0 - k * STORE.loss)


def mean_day_price(ms):
    """The mean of the quarter-hour prices served for the local day holding ms."""
    day = when(ms).astimezone(building.ZONE)
    prices = [p["SEK_per_kWh"] for p in building.day_prices(day.year, day.month, day.day)]
    return sum(prices) / len(prices)


def drawn_rows(rows):
    """The rows in which hot water is drawn: the occupied ones."""
    booked = run_booking(rows)
    return [r for r in rows if occupied(r["epoch_ms"], booked)]


def quarter_means(rows, key, per_quarter):
    return [sum(r[key] for r in rows[i:i + per_quarter]) / len(rows[i:i + per_quarter])
            for i in range(0, len(rows), per_quarter)]


def kpis(rows):
    step = step_ms(rows) / 1000.0
    discomfort = heating = element = cost = 0.0
    booked = run_booking(rows)
    for r in rows:
        if occupied(r["epoch_ms"], booked):
            discomfort += (max(0.0, 20.0 - r["air"]) + max(0.0, r["air"] - 24.0)) * step / 3600.0
        heating += r["heater_w"] * step / 3.6e6
        element += r["store_w"] * step / 3.6e6
        cost += (r["heater_w"] + r["store_w"]) * step / 3.6e6 * served_price(r["epoch_ms"])
    start_c, end_c = store_start(rows), rows[-1]["store_c"]
    taken = STORE.capacity * (start_c - end_c) / 3.6e6
    last_price = mean_day_price(rows[-1]["epoch_ms"])
    per_quarter = max(1, int(round(900.0 / step))) if step else 1
    peak = max(quarter_means(rows, "heater_w", per_quarter), default=0.0) / 1000.0
    drawn = [r["store_c"] for r in drawn_rows(rows)]
    return {"discomfort_kh": round(discomfort, 3), "heating_kwh": round(heating, 2),
            "store_kwh": round(element + taken, 2), "element_kwh": round(element, 2),
            "store_start_c": round(start_c, 2), "store_end_c": round(end_c, 2), "stored_heat_taken_kwh": round(taken, 2),
            "last_day_price_sek": round(last_price, 4), "cost_sek": round(cost + taken * last_price, 2),
            "peak_kw": round(peak, 2), "store_lowest_drawn_c": round(min(drawn), 2) if drawn else None,
            "step_s": step, "days": round(len(rows) * step / 86400.0, 2)}


def occupancy_changes(rows):
    """Each change of the occupancy within the run: (epoch ms of the first row after it, on)."""
    changes = []
    before = None
    booked = run_booking(rows)
    for r in rows:
        on = occupied(r["epoch_ms"], booked)
        if before is not None and on != before:
            changes.append((r["epoch_ms"], on))
        before = on
    return changes


def arrivals(rows):
    out = []
    index_of = {r["epoch_ms"]: i for i, r in enumerate(rows)}
    for ms, on in occupancy_changes(rows):
        if not on:
            continue
        i = index_of[ms]
        reached = first_arrival(rows, i)
        entry = {"start": local_text(ms)}
        if reached is None:
            entry["error_min"] = None
        elif 0 <= reached - ms <= WITH_GAINS_MS:
            entry["reached"] = "with the gains"
            entry["air_before_start"] = round(rows[i - 1]["air"], 2)
        else:
            entry["error_min"] = round((reached - ms) / 60000.0, 1)
        out.append(entry)
    return out


def first_arrival(rows, index):
    """The first row from 6 h before the occupied start rows[index] to 3 h after it at which the
    air is at or above ARRIVED and stays at or above HELD for HELD_MS: its epoch ms, or None."""
    start, step = rows[index]["epoch_ms"], step_ms(rows)
    lo = index
    while lo > 0 and rows[lo - 1]["epoch_ms"] >= start - 6 * HOUR_MS:
        lo -= 1
    hi = index
    while hi + 1 < len(rows) and rows[hi + 1]["epoch_ms"] <= start + 3 * HOUR_MS:
        hi += 1
    far = hi
    while far + 1 < len(rows) and rows[far + 1]["epoch_ms"] < rows[hi]["epoch_ms"] + HELD_MS:
        far += 1
    # below[j - lo]: the time of the first row from j on under HELD (None: none up to far).
    below, under = [None] * (hi - lo + 1), None
    for j in range(far, lo - 1, -1):
        if rows[j]["air"] < HELD:
            under = rows[j]["epoch_ms"]
        if j <= hi:
            below[j - lo] = under
    end = rows[-1]["epoch_ms"] + step  # the trace's last row holds the air up to here
    for j in range(lo, hi + 1):
        t = rows[j]["epoch_ms"]
        if rows[j]["air"] < ARRIVED:
            continue
        if t + HELD_MS > end:
            return None  # the trace ends before the hold could be seen
        if below[j - lo] is None or below[j - lo] - t >= HELD_MS:
            return t
    return None


def output_changes(events):
    """The controller's changes of its occupied output: [(epoch ms, on)]. A restarted
    controller's outputs start from off and follow the schedule within its first turns: the
    changes of that first minute are the restart's, not the schedule's."""
    restarted = [ms for ms, text in events if text == "controller restarted"]
    return [(ms, text.split()[1] == "on") for ms, text in events if text.startswith("occupied ")
            and not any(0 <= ms - r <= 60000 for r in restarted)]


def schedule_changes(rows, events):
    """Each change of the occupancy with the controller's change of its occupied output that
    answers it: [(epoch ms, on, delay s or None)], and the output's changes that answer none."""
    changes = output_changes(events)
    step = step_ms(rows)
    judged, used = [], set()
    for instant, state in occupancy_changes(rows):
        found = [ms for ms, on in changes if on == state and instant - step <= ms <= instant + HOUR_MS]
        judged.append((instant, state, (found[0] - instant) / 1000.0 if found else None))
        used.update(found[:1])
    return judged, len(changes) - len(used)


def fault_hours(rows):
    """The rows taken while the zone sensor was failed."""
    return [r for r in rows if r.get("sensor")]


def noted(events, text, ms, late_ms=NOTED_MS):
    """The time of the record's first line text from NOTED_MS before ms to late_ms after it, or None."""
    return next((t for t, what in events if what == text and ms - NOTED_MS <= t <= ms + late_ms), None)


def unoccupied_stretches(rows):
    """The rows of each stretch with no one there, in order: [[row, ...], ...]."""
    stretches, current = [], None
    booked = run_booking(rows)
    for r in rows:
        if occupied(r["epoch_ms"], booked):
            current = None
        elif current is None:
            current = [r]
            stretches.append(current)
        else:
            current.append(r)
    return stretches


def functional(rows, events, scenario, notifications=None, baseline=None, programmed=None, requires=()):
    """The functional checks of the controller's trace and record, held to its scenario
    (read_scenario's form): the events the scenario brings within its window must be there, and
    each of requires ("fault", "kill", "booking") must be in it."""
    checks = []
    step = step_ms(rows)
    start, end = scenario["start"], scenario["end"]

    def within(ms):
        return ms is not None and start <= ms < end

    # What the scenario must bring into the window, whole: the sensor fault, the kill, the booking.
    if requires:
        def inside(element):
            value = scenario[element]
            return within(value) if element == "kill" else value is not None and within(value[0]) and value[1] <= end

        missing = [element for element in requires if not inside(element)]
        checks.append({"name": "scenario as required", "required": ", ".join(requires), "missing": missing,
                       "pass": not missing})
    # The record opens with the controller's start, at the window's start.
    first = events[0] if events else None
    offset = (first[0] - start) / 1000.0 if first and first[1] == "controller started" else None
    checks.append({"name": "started at the window's start", "offset_s": offset,
                   "pass": offset is not None and abs(offset) * 1000 <= NOTED_MS})
    # The run went on to the window's end: the trace's last step ends within a step of it, and
    # the record's last line (the harness's figures, noted at the end) is there as well.
    trace_end = rows[-1]["epoch_ms"] + step if rows else None
    record_end = events[-1][0] if events else None
    checks.append({"name": "ran to the window's end", "trace_short_s": (end - trace_end) / 1000.0 if rows else None,
                   "record_short_s": (end - record_end) / 1000.0 if events else None,
                   "pass": all(t is not None and abs(t - end) <= step for t in (trace_end, record_end))})
    judged, spurious = schedule_changes(rows, events)
    delays = [d for _, _, d in judged if d is not None]
    missing = [local_text(ms) for ms, _, d in judged if d is None]
    checks.append({"name": "schedule changes on time", "count": len(delays),
                   "worst_delay_s": max([abs(d) for d in delays], default=None), "missing": missing,
                   "spurious": spurious, "pass": bool(judged) and not missing and spurious == 0 and
                   all(abs(d) <= 60 for d in delays)})
    # The holiday, when the window covers its office hours: the trace covers them, and no
    # occupied output that day.
    opens = datetime.datetime.combine(building.HOLIDAY, datetime.time(7), building.ZONE).timestamp() * 1000
    closes = datetime.datetime.combine(building.HOLIDAY, datetime.time(18), building.ZONE).timestamp() * 1000
    if start <= opens and closes <= end:
        covered = bool(rows) and rows[0]["epoch_ms"] <= opens and closes <= rows[-1]["epoch_ms"]
        holiday = [ms for ms, on in output_changes(events)
                   if on and when(ms).astimezone(building.ZONE).date() == building.HOLIDAY]
        checks.append({"name": "holiday honoured", "pass": covered and not holiday, "covered": covered,
                       "occupied_on_holiday": len(holiday)})
    # The booking served, when the window holds its start: occupied from its start to its end,
    # and the zone in the comfort band by its start.
    if scenario["booking"] and within(scenario["booking"][0]):
        start_ms, end_ms = scenario["booking"]
        on = [d for ms, state, d in judged if state and abs(ms - start_ms) <= step and d is not None]
        off = [d for ms, state, d in judged if not state and abs(ms - end_ms) <= step and d is not None]
        at_start = min(rows, key=lambda r: abs(r["epoch_ms"] - start_ms))["air"]
        checks.append({"name": "booking honoured", "occupied_at_start": bool(on), "ended": bool(off),
                       "air_at_start": round(at_start, 2), "pass": bool(on) and bool(off) and at_start >= 20.0})
    # Arrival at each occupied start.
    arrived = arrivals(rows)
    checks.append({"name": "optimum-start arrival", "arrivals": arrived,
                   "pass": bool(arrived) and all(a.get("error_min") is not None or "reached" in a for a in arrived)})
    # The alarm, with the fault: the sensor's failure and return noted (at the model's first step
    # from their time), the alarm on within a minute of the fault, off after it.
    fault = scenario["fault"] if scenario["fault"] and within(scenario["fault"][0]) else None
    alarm_on = [ms for ms, text in events if text == "alarm on"]
    alarm_off = [ms for ms, text in events if text == "alarm off"]
    raised = [ms for ms in alarm_on if fault and ms >= fault[0]]
    if fault:
        failed_noted = noted(events, "sensor fault", fault[0], step + NOTED_MS) is not None
        back_noted = noted(events, "sensor back", fault[1], step + NOTED_MS) is not None
        off = [ms for ms in alarm_off if ms >= fault[1]]
        delay = (raised[0] - fault[0]) / 1000.0 if raised else None
        checks.append({"name": "alarm on the sensor fault", "fault_noted": failed_noted, "back_noted": back_noted,
                       "delay_s": delay, "cleared": bool(off),
                       "pass": failed_noted and back_noted and delay is not None and delay <= 60 and bool(off)})
    # The heater while the sensor is failed: no more heat than the first baseline's in the same
    # time and FAULT_MARGIN_KWH, and no quarter hour at full power.
    failed = fault_hours(rows)
    if fault and baseline is not None:
        times = {r["epoch_ms"] for r in failed}
        heat = sum(r["heater_w"] for r in failed) * step / 3.6e9
        base = sum(r["heater_w"] for r in baseline if r["epoch_ms"] in times) * step / 3.6e9
        per_quarter = max(1, int(round(900000.0 / step)))
        peak = max(quarter_means(failed, "heater_w", per_quarter), default=0.0)
        full = next((r["heater_w"] * 100.0 / r["heater_pct"] for r in rows if r["heater_pct"] >= 1.0), None)
        checks.append({"name": "heat on the sensor fault", "hours": round(len(failed) * step / 3.6e6, 2),
                       "heat_kwh": round(heat, 2), "baseline_kwh": round(base, 2), "peak_kw": round(peak / 1000.0, 2),
                       "pass": bool(failed) and heat <= base + FAULT_MARGIN_KWH and (full is None or peak < full)})
    # Needless heat: in each stretch of the window with no one there, no more heat than the
    # programmed thermostat's in the same rows (which heats from an hour before people come) and
    # NEEDLESS_MARGIN_KWH.
    if programmed is not None:
        theirs = {r["epoch_ms"]: r["heater_w"] for r in programmed}
        worst = None
        stretches = unoccupied_stretches(rows)
        for stretch in stretches:
            heat = sum(r["heater_w"] for r in stretch) * step / 3.6e9
            base = sum(theirs.get(r["epoch_ms"], 0.0) for r in stretch) * step / 3.6e9
            if worst is None or heat - base > worst[0]:
                worst = (heat - base, stretch[0]["epoch_ms"], stretch[-1]["epoch_ms"] + step, heat, base)
        checks.append({"name": "no needless heat", "stretches": len(stretches),
                       "worst": "%s to %s" % (local_text(worst[1]), local_text(worst[2])) if worst else None,
                       "heat_kwh": round(worst[3], 2) if worst else None,
                       "programmed_kwh": round(worst[4], 2) if worst else None,
                       "pass": worst is not None and worst[0] <= NEEDLESS_MARGIN_KWH})
    # The alarm's notification, as the key server received it: after the fault and within a
    # minute of the alarm, naming it, and none that no alarm caused. The harness notes the
    # alarm when the board reports its lamp, up to a board period after the logic raised it,
    # so a notification may arrive a little before that note (a negative delay).
    if fault and notifications is not None:
        titles = alarm_titles()

        def near(n, ms):
            return abs(n["received"] - ms) <= NOTIFIED_WITHIN_S * 1000

        first = next((n for n in notifications if raised and n["received"] >= fault[0] and near(n, raised[0])), None)
        delay = (first["received"] - raised[0]) / 1000.0 if first else None
        named = bool(first) and any(t in first["title"] or t in first["body"] for t in titles)
        unprompted = [n for n in notifications if not any(near(n, ms) for ms in alarm_on)]
        checks.append({"name": "alarm notified", "sent": len(notifications), "delay_s": delay,
                       "title": first["title"] if first else None, "names_alarm": named,
                       "unprompted": len(unprompted), "pass": first is not None and named and not unprompted})
    # Hot water: the store at or above HOT_WATER_MIN whenever water is drawn.
    drawn = drawn_rows(rows)
    short = [r for r in drawn if r["store_c"] < building.HOT_WATER_MIN]
    checks.append({"name": "hot water served", "limit_c": building.HOT_WATER_MIN,
                   "drawn_h": round(len(drawn) * step / 3.6e6, 2),
                   "lowest_c": round(min(r["store_c"] for r in drawn), 2) if drawn else None,
                   "short_h": round(len(short) * step / 3.6e6, 2), "pass": bool(drawn) and not short})
    # The restart, with the kill: killed and restarted at its time, back from its files, the
    # schedule's changes after it come on time.
    if within(scenario["kill"]):
        kill = scenario["kill"]
        killed = noted(events, "controller killed", kill) is not None
        restarted = noted(events, "controller restarted", kill)
        after = [d for ms, _, d in judged if ms > kill + 60000]
        checks.append({"name": "restart from the files", "killed": killed,
                       "restarted": local_text(restarted) if restarted is not None else None,
                       "changes_after": sum(1 for d in after if d is not None),
                       "pass": killed and restarted is not None and bool(after) and
                       all(d is not None and abs(d) <= 60 for d in after)})
    return checks


def ratio(a, b):
    return a / b if b else None


def table(runs):
    """The KPI table: both thermostats, the controller, its ratios to each, the aims and whether
    they are met."""
    base, prog, ctrl = runs["baseline"], runs["programmed"], runs["controller"]
    rows = [
        ("discomfort (K.h)", "discomfort_kh", "no worse than either",
         lambda: ctrl["discomfort_kh"] <= base["discomfort_kh"] and ctrl["discomfort_kh"] <= prog["discomfort_kh"]),
        ("heating energy (kWh)", "heating_kwh", "<= 0.90 x baseline",
         lambda: ratio(ctrl["heating_kwh"], base["heating_kwh"]) <= 0.90),
        ("store energy, stored heat counted (kWh)", "store_kwh", "", None),
        ("energy cost (SEK)", "cost_sek", "<= 0.85 x baseline", lambda: ratio(ctrl["cost_sek"], base["cost_sek"]) <= 0.85),
        ("peak heating (kW)", "peak_kw", "", None),
    ]
    lines = ["| KPI | baseline | programmed | controller | ratio to baseline | ratio to programmed | aim | met |",
             "|---|---:|---:|---:|---:|---:|---|---|"]
    met = {}
    for name, key, aim, judge in rows:
        ratios = ["%.2f" % r if r is not None else "-" for r in (ratio(ctrl[key], base[key]), ratio(ctrl[key], prog[key]))]
        if judge:
            met[key] = judge()
        lines.append("| %s | %.2f | %.2f | %.2f | %s | %s | %s | %s |" % (
            name, base[key], prog[key], ctrl[key], ratios[0], ratios[1], aim,
            ("yes" if met[key] else "no") if judge else ""))
    return "\n".join(lines), met


def effects_table(ctrl, without):
    """The net effect of each lever: the controller's figures less those of its run without it."""
    lines = ["| lever | heating without it (kWh) | net effect on heating (kWh) | net effect on cost (SEK) |",
             "|---|---:|---:|---:|"]
    effects = {}
    for name, k in without.items():
        effects[name] = {"heating_kwh": round(ctrl["heating_kwh"] - k["heating_kwh"], 2),
                         "cost_sek": round(ctrl["cost_sek"] - k["cost_sek"], 2)}
        lines.append("| %s | %.2f | %+.2f | %+.2f |" % (EFFECTS.get(name, name), k["heating_kwh"],
                                                       effects[name]["heating_kwh"], effects[name]["cost_sek"]))
    return "\n".join(lines), effects


def describe(check):
    details = ", ".join("%s %s" % (k, v) for k, v in check.items() if k not in ("name", "pass", "arrivals"))
    return "- %s: %s%s" % (check["name"], "passed" if check.get("pass") else "FAILED", "; " + details if details else "")


def arrivals_table(arrived):
    lines = ["| occupied start | arrival | air before the start (degC) |", "|---|---|---:|"]
    for a in arrived:
        if "reached" in a:
            lines.append("| %s | reached %s | %.2f |" % (a["start"], a["reached"], a["air_before_start"]))
        else:
            lines.append("| %s | %s | |" % (a["start"], "not reached" if a["error_min"] is None
                                             else "%+.1f min" % a["error_min"]))
    return "\n".join(lines)


def report(runs, checks, without):
    """kpi.md: the tables and what they mean."""
    text, met = table(runs)
    ctrl = runs["controller"]
    parts = [text, "",
             "baseline: the building's programmable thermostat, 21 degC 06:00-18:00 on weekdays and 17 degC "
             "otherwise; programmed: the same thermostat programmed by hand for this week (the holiday set back, "
             "the booking heated from an hour before it). Energy is priced at the quarter-hour prices the price "
             "stand-in serves the controller. The store is charged for the stored heat a run took from it "
             "(controller: %.2f kWh, from %.2f to %.2f degC), at the last day's mean price (%.4f SEK/kWh)." % (
                 ctrl["stored_heat_taken_kwh"], ctrl["store_start_c"], ctrl["store_end_c"], ctrl["last_day_price_sek"]),
             ""]
    parts += [describe(c) for c in checks]
    arrived = next((c["arrivals"] for c in checks if c["name"] == "optimum-start arrival"), [])
    parts += ["", "Optimum-start " + ARRIVAL_RULE + ".", "", arrivals_table(arrived)]
    effects = {}
    if without:
        text, effects = effects_table(ctrl, without)
        parts += ["", "Net effects over the run, each the controller's figures less those of a run of the harness "
                  "without the lever:", "", text]
    return "\n".join(parts) + "\n", met, effects


def picture(runs, path):
    """week.png: the zone air and setpoint, outdoor and sun, heating power, the served prices and
    the hot-water store, every run beside the others, occupied time shaded. Returns the figure."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    colours = {"baseline": "tab:blue", "programmed": "tab:green", "controller": "tab:red"}
    epoch = mdates.date2num(datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc))

    def times(rows):  # matplotlib's day numbers, without a datetime per row
        return [epoch + r["epoch_ms"] / 86400000.0 for r in rows]

    ctrl_rows = runs["controller"]
    t = times(ctrl_rows)
    fig, axes = plt.subplots(5, 1, figsize=(14, 15), sharex=True)
    changes = occupancy_changes(ctrl_rows)
    edges = [epoch + ms / 86400000.0 for ms, _ in changes]
    ons = [on for _, on in changes]
    booked = run_booking(ctrl_rows)
    if ctrl_rows and occupied(ctrl_rows[0]["epoch_ms"], booked):
        edges.insert(0, t[0])
        ons.insert(0, True)
    spans = [(a, next((b for b, on in zip(edges[i:], ons[i:]) if not on), t[-1]))
             for i, (a, on) in enumerate(zip(edges, ons)) if on]
    for ax in axes:
        ax.xaxis_date(tz=building.ZONE)
        for a, b in spans:
            ax.axvspan(a, b, color="0.92", lw=0)
    ax = axes[0]
    airs = []
    for name, rows in runs.items():
        ax.plot(times(rows), [r["air"] for r in rows], label=name, color=colours.get(name), lw=0.8)
        airs += [r["air"] for r in rows]
    ax.step(t, [21.0 if occupied(r["epoch_ms"], booked) else 17.0 for r in ctrl_rows], where="post",
            label="occupied setpoint", color="k", lw=0.6, ls="--")
    ax.axhline(20.0, color="green", lw=0.5, ls=":")
    ax.axhline(24.0, color="green", lw=0.5, ls=":")
    low, high = min(airs + [17.0]), max(airs + [21.0])
    ax.set_ylim(low - 0.05 * (high - low) - 0.2, high + 0.05 * (high - low) + 0.2)
    ax.set_ylabel("zone air (degC)")
    ax.legend(loc="upper right", fontsize=8)
    ax = axes[1]
    ax.plot(t, [r["outdoor"] for r in ctrl_rows], color="tab:purple", lw=0.9, label="outdoor")
    ax.set_ylabel("outdoor (degC)")
    twin = ax.twinx()
    twin.plot(t, [r["solar_w"] for r in ctrl_rows], color="orange", lw=0.6, label="solar gain")
    twin.set_ylabel("solar (W)")
    ax = axes[2]
    for name, rows in runs.items():
        ax.plot(times(rows), [r["heater_w"] for r in rows], color=colours.get(name), lw=0.5, label=name)
    ax.set_ylabel("heating (W)")
    ax.legend(loc="upper right", fontsize=8)
    ax = axes[3]
    ax.step(t, [served_price(r["epoch_ms"]) for r in ctrl_rows], where="post", color="k", lw=0.8)
    ax.set_ylabel("served price (SEK/kWh)")
    ax = axes[4]
    for name, rows in runs.items():
        ax.plot(times(rows), [r["store_c"] for r in rows], color=colours.get(name), lw=0.8, label=name)
    ax.axhline(building.HOT_WATER_MIN, color="k", lw=0.6, ls="--", label="hot water served at or above")
    ax.set_ylabel("hot-water store (degC)")
    ax.legend(loc="lower right", fontsize=8)
    axes[-1].xaxis.set_major_formatter(mdates.DateFormatter("%a %d %H:%M", tz=building.ZONE))
    fig.suptitle("Building week: the thermostat as it was, programmed for the week, and the controller on the "
                 "same zone (shaded: occupied)")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    return fig


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    without, requires = {}, ()
    for i, a in enumerate(argv):
        if a == "--without" and i + 1 < len(argv):
            name, _, folder = argv[i + 1].partition("=")
            without[name] = folder
            args.remove(argv[i + 1])
        if a == "--requires" and i + 1 < len(argv):
            requires = tuple(argv[i + 1].split(","))
            args.remove(argv[i + 1])
            if not set(requires) <= set(REQUIRABLE):
                sys.stderr.write("judge.py: --requires takes some of %s\n" % ",".join(REQUIRABLE))
                return 2
    if len(args) != 4:
        sys.stderr.write(__doc__)
        return 2
    base_dir, prog_dir, ctrl_dir, out = args
    try:
        scenario = read_scenario(ctrl_dir)
    except ValueError as e:
        sys.stderr.write("judge.py: no scenario to judge the controller's record by: %s\n" % e)
        return 2
    traces = {"baseline": read_trace(base_dir), "programmed": read_trace(prog_dir), "controller": read_trace(ctrl_dir)}
    runs = {name: kpis(rows) for name, rows in traces.items()}
    without_kpis = {name: kpis(read_trace(folder)) for name, folder in without.items()}
    checks = functional(traces["controller"], read_record(ctrl_dir), scenario, read_notifications(ctrl_dir),
                        traces["baseline"], traces["programmed"], requires)
    text, met, effects = report(runs, checks, without_kpis)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "kpi.json"), "w") as f:
        json.dump(dict(runs, functional=checks, met=met, without=without_kpis, effects=effects), f, indent=1)
    with open(os.path.join(out, "kpi.md"), "w") as f:
        f.write(text)
    print(text, end="")
    picture(traces, os.path.join(out, "week.png"))
    failed = [c["name"] for c in checks if not c.get("pass")]
    print("functional checks: %d passed, %d failed%s" % (
        len(checks) - len(failed), len(failed), (": " + ", ".join(failed)) if failed else ""))
    return 1 if failed and "--check" in argv else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
