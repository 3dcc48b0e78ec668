#!/usr/bin/python3
"""The building week's judge (sim/building/judge.py) on small synthetic traces, and the harness's
programmed thermostat (sim/building's program, given by BUILDING_HARNESS) on its own."""
import csv
import datetime
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "building"))
import building  # noqa: E402
import judge  # noqa: E402

STEP_MS = 10000
MINUTE = 60000


def local_ms(text):
    """Epoch ms of a local time "YYYY-MM-DD HH:MM" in the building's zone."""
    return int(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M").replace(tzinfo=building.ZONE).timestamp() * 1000)


def trace(start, hours, air=lambda ms: 17.0, heater_w=lambda ms: 0.0, store_w=lambda ms: 0.0, sensor=lambda ms: 0,
          store_from=55.0, lossless=True):
    """Rows as the harness writes them (each the state after its step), the store stepped with the
    element's power given; a lossless store unless told otherwise."""
    rows, store = [], building.Store()
    booked = building.booking(judge.when(local_ms(start)))
    store.theta = store_from
    store.loss = 0.0 if lossless else store.loss
    for k in range(int(hours * 3600000 / STEP_MS)):
        ms = local_ms(start) + k * STEP_MS
        w = store_w(ms)
        store.theta += STEP_MS / 1000.0 * (w - store.loss * (store.theta - 20.0)
                                           - (store.draw_w if building.occupied(judge.when(ms), booked) else 0.0)) / store.capacity
        rows.append({"epoch_ms": float(ms), "local": "", "air": air(ms), "surface": 0.0, "mass": 0.0, "outdoor": 5.0,
                     "solar_w": 0.0, "internal_w": 0.0, "heater_pct": heater_w(ms) / 40.0, "heater_w": heater_w(ms),
                     "store_c": store.theta, "store_w": w, "preheat": 0.0, "occupied": 0.0, "alarm": 0.0,
                     "sensor": float(sensor(ms))})
    return rows


def scenario(rows, fault=None, kill=None, booking=None):
    """The harness's scenario of a run over the trace's window, as judge.read_scenario gives it."""
    return {"start": int(rows[0]["epoch_ms"]), "end": int(rows[-1]["epoch_ms"]) + STEP_MS, "fault": fault,
            "kill": kill, "booking": booking}


def check(checks, name):
    return next((c for c in checks if c["name"] == name), None)


class JudgeCase(unittest.TestCase):
    def setUp(self):
        # A lossless store in the judge as in the traces; no remembered prices of another case.
        if hasattr(judge, "STORE"):
            patcher = mock.patch.object(judge.STORE, "loss", 0.0)
            patcher.start()
            self.addCleanup(patcher.stop)
        for cache in ("_prices", "_occupied"):
            getattr(judge, cache, {}).clear()
        self.addCleanup(lambda: [getattr(judge, c, {}).clear() for c in ("_prices", "_occupied")])


class StoredHeatTest(JudgeCase):
    def test_a_store_left_colder_is_no_saving(self):
        # At a flat price, a run that skips a charge and ends its store colder used the heat it
        # found there: store energy and cost equal to the run that charged.
        charged_until = local_ms("2026-10-31 01:10")  # 4200 s at 2 kW: 10.03 K in 200 l
        cases = [
            ("no charge, 10 K colder", lambda ms: 0.0),
            ("half the charge, 5 K colder", lambda ms: 2000.0 if ms < local_ms("2026-10-31 00:35") else 0.0),
            ("the same charge", lambda ms: 2000.0 if ms < charged_until else 0.0),
        ]
        with mock.patch.object(building, "price", lambda when: 1.0):
            full = judge.kpis(trace("2026-10-31 00:00", 3, store_w=lambda ms: 2000.0 if ms < charged_until else 0.0))
            for name, store_w in cases:
                with self.subTest(name):
                    other = judge.kpis(trace("2026-10-31 00:00", 3, store_w=store_w))
                    self.assertAlmostEqual(other["store_kwh"], full["store_kwh"], delta=0.01)
                    self.assertAlmostEqual(other["cost_sek"], full["cost_sek"], delta=0.01)

    def test_hot_water_served_while_drawn(self):
        # Draws on Friday 07:00-18:00 (4 kWh, 17 K of the store): served while the store stays at
        # or above the limit.
        def kept(ms):
            return building.Store().draw_w if building.occupied(judge.when(ms), building.BOOKING) else 0.0

        cases = [("kept at 50 degC", 50.0, kept, True), ("kept at the limit", building.HOT_WATER_MIN, kept, True),
                 ("run down from 55 degC", 55.0, lambda ms: 0.0, False)]
        for name, start, element, served in cases:
            with self.subTest(name):
                rows = trace("2026-10-23 06:00", 13, store_w=element, store_from=start)
                self.assertEqual(check(judge.functional(rows, [], scenario(rows)), "hot water served")["pass"], served)
        # A Saturday without a booking: nothing drawn.
        saturday = trace("2026-10-31 06:00", 13)
        self.assertFalse(check(judge.functional(saturday, [], scenario(saturday)), "hot water served")["pass"])

    def test_store_before_the_first_step(self):
        # A store with its standing loss, its element on, drawn from 07:00 on a weekday or not
        # yet at 06:00: the temperature before the first row is the one the run began with.
        cases = [("drawn from 07:00", "2026-10-27 07:00"), ("not drawn at 06:00", "2026-10-27 06:00")]
        with mock.patch.object(judge.STORE, "loss", building.Store().loss):
            for name, start in cases:
                with self.subTest(name):
                    rows = trace(start, 1, store_w=lambda ms: 2000.0, store_from=50.0, lossless=False)
                    self.assertAlmostEqual(judge.store_start(rows), 50.0, delta=1e-9)

    def test_heat_left_in_the_store_at_the_last_days_price(self):
        # Charged an hour on Friday night at 1 SEK/kWh, the run ending on Saturday at 3 SEK/kWh:
        # the 2 kWh left in the store count at Saturday's price.
        charged_until = local_ms("2026-10-23 23:00")
        def price(when):
            return 1.0 if when.astimezone(building.ZONE).day == 23 else 3.0

        with mock.patch.object(building, "price", price):
            k = judge.kpis(trace("2026-10-23 22:00", 4, store_w=lambda ms: 2000.0 if ms < charged_until else 0.0))
        self.assertEqual(k["last_day_price_sek"], 3.0)
        self.assertAlmostEqual(k["stored_heat_taken_kwh"], -2.0, delta=0.01)
        self.assertAlmostEqual(k["cost_sek"], 2.0 * 1.0 - 2.0 * 3.0, delta=0.01)


class ServedPriceTest(JudgeCase):
    def test_energy_priced_at_its_quarter_hour(self):
        # The heater runs in the last half of each quarter hour of three hours (on a Saturday,
        # without draws): the price stand-in served one price for each whole quarter hour.
        for begin in ("2026-10-31 05:00", "2026-10-31 18:00", "2026-10-31 01:00"):
            with self.subTest(begin):
                first = local_ms(begin)
                quarters = [first + q * 900000 for q in range(12)]
                k = judge.kpis(trace(begin[:11] + "00:00", 24, heater_w=lambda ms: 2000.0 if first <= ms < quarters[-1] +
                                     900000 and (ms - first) % 900000 >= 450000 else 0.0))
                expected = sum(2.0 * 0.125 * building.price(judge.when(q)) for q in quarters)
                self.assertAlmostEqual(k["cost_sek"], expected, delta=0.006)


class NothingToJudgeTest(JudgeCase):
    def test_a_check_with_nothing_to_judge_fails(self):
        on, off = local_ms("2026-10-27 07:00"), local_ms("2026-10-27 18:00")
        cases = [
            # occupied time, no change of the occupied output
            ("Tuesday morning, no change", "2026-10-27 06:00", 3, [], False),
            ("Tuesday, in office hours only", "2026-10-27 08:00", 3, [], False),
            # no occupied time at all: nothing to judge
            ("a Sunday", "2026-10-25 00:00", 24, [], False),
            ("Tuesday, on and off on time", "2026-10-27 06:00", 13, [(on + 1000, "occupied on"),
                                                                      (off + 2000, "occupied off")], True),
            ("Tuesday, off an hour late", "2026-10-27 06:00", 13, [(on + 1000, "occupied on"),
                                                                   (off + 3600000 + 2000, "occupied off")], False),
        ]
        for name, start, hours, events, passes in cases:
            with self.subTest(name):
                rows = trace(start, hours)
                checks = judge.functional(rows, events, scenario(rows))
                self.assertEqual(check(checks, "schedule changes on time")["pass"], passes)

    def test_no_arrival_fails(self):
        # A morning start at which the air never arrives, and a run with no start at all.
        for start, hours in (("2026-10-27 05:00", 6), ("2026-10-25 00:00", 24)):
            with self.subTest(start):
                rows = trace(start, hours, air=lambda ms: 19.0)
                checks = judge.functional(rows, [], scenario(rows))
                self.assertFalse(check(checks, "optimum-start arrival")["pass"])


class FunctionalRecordTest(JudgeCase):
    def test_checks_of_the_record(self):
        on, off = local_ms("2026-10-27 07:00"), local_ms("2026-10-27 18:00")
        fault, back = local_ms("2026-10-25 09:00"), local_ms("2026-10-25 10:00")
        tuesday = [(on + 1000, "occupied on"), (off + 2000, "occupied off")]
        holiday = local_ms("2026-10-26 07:00")
        booking = [int(t.timestamp() * 1000) for t in building.BOOKING]

        def alarm(delay_s):
            return [(fault, "sensor fault"), (fault + delay_s * 1000, "alarm on"), (back, "sensor back"),
                    (back + 5000, "alarm off")]

        def sent(ms, title):
            return {"received": ms, "title": title, "body": ""}

        named = sent(fault + 40000, judge.alarm_titles()[0])
        cases = [
            # (name, first row, hours, events, notifications, check, passes)
            ("restart, no change after it", "2026-10-27 06:00", 13,
             tuesday + [(off + 1800000, "controller killed"), (off + 1800000, "controller restarted")], None,
             "restart from the files", False),
            ("restart, the changes after it on time", "2026-10-27 06:00", 13,
             tuesday + [(on + 3600000, "controller killed"), (on + 3600000, "controller restarted")], None,
             "restart from the files", True),
            ("restart, its own output changes in its first minute", "2026-10-27 06:00", 13,
             tuesday + [(on + 3600000, "controller restarted"), (on + 3605000, "occupied off"),
                        (on + 3630000, "occupied on")], None, "schedule changes on time", True),
            ("an extra occupied on", "2026-10-27 06:00", 13, tuesday + [(on + 3600000, "occupied on")], None,
             "schedule changes on time", False),
            ("the holiday kept", "2026-10-26 06:00", 13, [], None, "holiday honoured", True),
            ("the holiday occupied", "2026-10-26 06:00", 13, [(holiday + 1000, "occupied on")], None,
             "holiday honoured", False),
            ("the booking on and off", "2026-10-24 12:00", 6,
             [(booking[0] + 1000, "occupied on"), (booking[1] + 1000, "occupied off")], None, "booking honoured", True),
            ("the booking never ended", "2026-10-24 12:00", 6, [(booking[0] + 1000, "occupied on")], None,
             "booking honoured", False),
            ("the booking never started", "2026-10-24 12:00", 6, [(booking[1] + 1000, "occupied off")], None,
             "booking honoured", False),
            ("alarm 30 s after the fault", "2026-10-25 08:00", 3, alarm(30), None, "alarm on the sensor fault", True),
            ("alarm 90 s after the fault", "2026-10-25 08:00", 3, alarm(90), None, "alarm on the sensor fault", False),
            ("notified, naming the alarm", "2026-10-25 08:00", 3, alarm(30), [named], "alarm notified", True),
            ("notified, not naming it", "2026-10-25 08:00", 3, alarm(30), [sent(fault + 40000, "Notice")],
             "alarm notified", False),
            ("notified, and once with no alarm", "2026-10-25 08:00", 3, alarm(30),
             [named, sent(back + 1800000, judge.alarm_titles()[0])], "alarm notified", False),
            ("nothing notified", "2026-10-25 08:00", 3, alarm(30), [], "alarm notified", False),
        ]
        for name, start, hours, events, notifications, name_of_check, passes in cases:
            with self.subTest(name):
                rows = trace(start, hours, air=lambda ms: 21.0)
                kill = next((ms for ms, text in events if text == "controller restarted"), None)
                run = scenario(rows, fault=(fault, back), kill=kill, booking=tuple(booking))
                result = check(judge.functional(rows, sorted(events), run, notifications), name_of_check)
                self.assertEqual(result["pass"], passes)


class ScenarioTest(JudgeCase):
    """The record held to the run's scenario: Saturday's booking, Sunday's sensor fault, the kill
    on the holiday Monday and Tuesday's start, from Saturday's midnight to Tuesday 08:00."""
    START, END = local_ms("2026-10-24 00:00"), local_ms("2026-10-27 08:00")
    FAULT = (local_ms("2026-10-25 09:00"), local_ms("2026-10-25 10:00"))
    KILL = local_ms("2026-10-26 08:00")
    BOOKING = tuple(int(t.timestamp() * 1000) for t in building.BOOKING)
    STARTED = (START, "controller started")
    BOOKED = [(BOOKING[0] + 1000, "occupied on"), (BOOKING[1] + 1000, "occupied off")]
    FAILED = [(FAULT[0], "sensor fault"), (FAULT[0] + 30000, "alarm on"), (FAULT[1], "sensor back"),
              (FAULT[1] + 5000, "alarm off")]
    KILLED = [(KILL, "controller killed"), (KILL, "controller restarted")]
    ENDED = (END, "steps 9 (9 exchanges with the harness) real 9.0 s, clock sets refused 0")
    RECORD = sorted([STARTED] + BOOKED + FAILED + KILLED + [(local_ms("2026-10-27 07:00") + 1000, "occupied on"),
                                                            ENDED])

    def test_each_event_of_the_scenario_in_the_record(self):
        def failed(ms):
            return self.FAULT[0] <= ms < self.FAULT[1]

        # The zone held at 21 degC, the heater at 500 W and at 800 W while the sensor is failed.
        hours = (self.END - self.START) / 3600000
        rows = trace("2026-10-24 00:00", hours, air=lambda ms: 21.0, heater_w=lambda ms: 800.0 if failed(ms) else 500.0,
                     sensor=failed)
        baseline = trace("2026-10-24 00:00", hours, heater_w=lambda ms: 500.0)
        run = scenario(rows, fault=self.FAULT, kill=self.KILL, booking=self.BOOKING)
        notified = [{"received": self.FAULT[0] + 40000, "title": judge.alarm_titles()[0], "body": ""}]

        def without(*lines):
            return [e for e in self.RECORD if e not in lines]

        def moved(line, ms):
            return sorted(without(line) + [(line[0] + ms, line[1])])

        alarm, restart, booking = "alarm on the sensor fault", "restart from the files", "booking honoured"
        cases = [
            # (name, record, the checks that fail)
            ("the full record", self.RECORD, set()),
            ("not started", without(self.STARTED), {"started at the window's start"}),
            ("started a minute late", moved(self.STARTED, MINUTE), {"started at the window's start"}),
            ("no sensor fault", without(self.FAILED[0]), {alarm}),
            ("the sensor fault a minute late", moved(self.FAILED[0], MINUTE), {alarm}),
            ("no alarm", without(self.FAILED[1]), {alarm, "alarm notified"}),
            ("no sensor back", without(self.FAILED[2]), {alarm}),
            ("the alarm not cleared", without(self.FAILED[3]), {alarm}),
            ("not killed", without(self.KILLED[0]), {restart}),
            ("not restarted", without(self.KILLED[1]), {restart}),
            ("restarted a minute late", moved(self.KILLED[1], MINUTE), {restart}),
            ("the booking not started", without(self.BOOKED[0]), {booking, "schedule changes on time"}),
            ("the booking not ended", without(self.BOOKED[1]), {booking, "schedule changes on time"}),
        ]
        for name, events, failing in cases:
            with self.subTest(name):
                checks = judge.functional(rows, events, run, notified, baseline)
                self.assertEqual({c["name"] for c in checks if not c["pass"]}, failing)
                self.assertEqual(len(checks), 11)

    def test_holiday_judged_when_the_window_covers_it(self):
        # A window over the holiday's office hours whose trace ends at noon has not shown them:
        # the check fails. A window that ends at noon brings no holiday to judge.
        rows = trace("2026-10-26 00:00", 12)
        cases = [("the window to Tuesday", "2026-10-27 00:00", False), ("the window to noon", "2026-10-26 12:00", None)]
        for name, end, passes in cases:
            with self.subTest(name):
                run = dict(scenario(rows), end=local_ms(end))
                holiday = check(judge.functional(rows, [self.STARTED], run), "holiday honoured")
                self.assertEqual(None if holiday is None else holiday["pass"], passes)

    def test_no_judgement_without_the_scenario(self):
        # Runs that judge.py judges but for the controller's scenario.json.
        rows = trace("2026-10-27 06:00", 2, air=lambda ms: 21.0, heater_w=lambda ms: 500.0)
        at = {"epoch_ms": int(rows[0]["epoch_ms"]), "local": "2026-10-27 06:00:00"}
        ends = {"epoch_ms": int(rows[-1]["epoch_ms"]) + STEP_MS, "local": "2026-10-27 08:00:00"}
        written = '{"start": %s, "end": %s, "fault": null, "kill": null, "booking": null}'
        cases = [
            ("none", None, 2),
            ("not JSON", "{", 2),
            ("no kill", '{"start": %s, "end": %s, "fault": null, "booking": null}' % (json.dumps(at), json.dumps(ends)), 2),
            ("a start without its epoch", written % ('{"local": "2026-10-27 06:00:00"}', json.dumps(ends)), 2),
            ("a start in text", written % ('{"epoch_ms": "%d"}' % at["epoch_ms"], json.dumps(ends)), 2),
            ("the harness's", written % (json.dumps(at), json.dumps(ends)), 0),
        ]
        for name, text, status in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                for run in ("baseline", "programmed", "controller"):
                    os.makedirs(os.path.join(top, run))
                    with open(os.path.join(top, run, "trace.csv"), "w", newline="") as f:
                        out = csv.DictWriter(f, fieldnames=list(rows[0]))
                        out.writeheader()
                        out.writerows(rows)
                with open(os.path.join(top, "controller", "record.log"), "w") as f:
                    f.write("%d 2026-10-27 06:00:00 controller started\n" % at["epoch_ms"])
                if text is not None:
                    with open(os.path.join(top, "controller", "scenario.json"), "w") as f:
                        f.write(text)
                folders = [os.path.join(top, run) for run in ("baseline", "programmed", "controller", "out")]
                with mock.patch("sys.stdout", io.StringIO()), mock.patch("sys.stderr", io.StringIO()) as errors:
                    self.assertEqual(judge.main(["judge.py"] + folders), status)
                # Refused before anything is written; judged when the scenario is the harness's.
                self.assertEqual(os.path.exists(os.path.join(top, "out", "kpi.md")), status == 0)
                if status:
                    self.assertIn(os.path.join(top, "controller", "scenario.json"), errors.getvalue())


class JudgedRunTest(JudgeCase):
    """A run of the CI window as the harness leaves it (the two thermostats' folders and the
    controller's: trace, record, scenario and the key server's records), changed one way at a time
    and judged by judge.py as the script judges it."""
    START = local_ms("2026-10-25 00:00")
    END = START + int(2.8 * 86400000)  # Tuesday 27 18:12
    FAULT = (START + 10 * 3600000, START + 11 * 3600000)  # 09:00-10:00, after the clocks went back
    KILL = START + 33 * 3600000  # Monday 08:00
    BOOKING = (local_ms("2026-10-25 14:00"), local_ms("2026-10-25 16:00"))
    HOURS = (END - START) / 3600000
    NIGHT = (local_ms("2026-10-26 22:00"), local_ms("2026-10-27 06:00"))

    def lay_out(self, top, heater=None, air=None, cut=None, **changed):
        """The run's folders under top, changed as told: the controller's heater and air from
        functions of (epoch ms, as it was), its trace and record cut at an epoch ms, the scenario's
        elements replaced. The folders given to judge.main."""
        booked = building.booking(judge.when(self.START))
        starts = [self.BOOKING[0], local_ms("2026-10-27 07:00")]

        def people(ms):
            return building.occupied(judge.when(ms), booked)

        def comfort(ms, lead):  # the air held at 21 degC from `lead` before people come
            return people(ms) or any(0 <= s - ms <= lead for s in starts)

        def failed(ms):
            return self.FAULT[0] <= ms < self.FAULT[1]

        def drawn(ms):
            return building.Store().draw_w if people(ms) else 0.0

        def own_heater(ms):
            return 800.0 if failed(ms) else 500.0 if comfort(ms, 1800000) else 200.0

        def own_air(ms):
            return 21.0 if comfort(ms, 1800000) else 17.0

        runs = {
            "baseline": trace("2026-10-25 00:00", self.HOURS, heater_w=lambda ms: 500.0, store_w=drawn),
            "programmed": trace("2026-10-25 00:00", self.HOURS, store_w=drawn,
                                heater_w=lambda ms: 500.0 if comfort(ms, 3600000) else 200.0),
            "controller": trace("2026-10-25 00:00", self.HOURS, store_w=drawn, sensor=failed,
                                heater_w=lambda ms: heater(ms, own_heater(ms)) if heater else own_heater(ms),
                                air=lambda ms: air(ms, own_air(ms)) if air else own_air(ms)),
        }
        record = [(self.START, "controller started"), (self.FAULT[0], "sensor fault"),
                  (self.FAULT[0] + 31630, "alarm on"), (self.FAULT[1], "sensor back"),
                  (self.FAULT[1] + 4000, "alarm off"), (self.KILL, "controller killed"),
                  (self.KILL, "controller restarted"), (self.END, "steps 9 (9 exchanges with the harness) real 9 s")]
        for ms, on in judge.occupancy_changes(runs["controller"]):
            record.append((ms + 1000, "occupied on" if on else "occupied off"))
        if cut:
            runs["controller"] = [r for r in runs["controller"] if r["epoch_ms"] < cut]
            record = [e for e in record if e[0] < cut]

        def at(ms):
            return {"epoch_ms": ms, "local": ""}

        def interval(pair):
            return {"start": at(pair[0]), "end": at(pair[1])} if pair else None

        elements = dict({"fault": self.FAULT, "kill": self.KILL, "booking": self.BOOKING}, **changed)
        scenario = {"start": at(self.START), "end": at(self.END), "fault": interval(elements["fault"]),
                    "kill": at(elements["kill"]) if elements["kill"] else None,
                    "booking": interval(elements["booking"])}
        for name, rows in runs.items():
            os.makedirs(os.path.join(top, name, "cloud", "records"))
            with open(os.path.join(top, name, "trace.csv"), "w", newline="") as f:
                out = csv.DictWriter(f, fieldnames=list(rows[0]))
                out.writeheader()
                out.writerows(rows)
        controller = os.path.join(top, "controller")
        with open(os.path.join(controller, "record.log"), "w") as f:
            f.writelines("%d %s %s\n" % (ms, "2026-10-25 00:00:00", what) for ms, what in sorted(record))
        with open(os.path.join(controller, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        with open(os.path.join(controller, "cloud", "records", "notification-0001.json"), "w") as f:
            json.dump({"received": self.FAULT[0] + 32000, "title": judge.alarm_titles()[0], "body": ""}, f)
        return [os.path.join(top, name) for name in ("baseline", "programmed", "controller", "out")]

    def test_changed_runs_fail(self):
        def needless(ms, own):
            return 4000.0 if self.NIGHT[0] <= ms < self.NIGHT[1] else own

        cases = [
            # (name, changes, the checks that fail)
            ("the run as it was", {}, set()),
            ("the heater full on Monday night, no one there, the air at 26 degC",
             {"heater": needless, "air": lambda ms, own: 26.0 if self.NIGHT[0] <= ms < self.NIGHT[1] else own},
             {"no needless heat"}),
            ("trace and record cut at Tuesday noon", {"cut": local_ms("2026-10-27 12:00")}, {"ran to the window's end"}),
            ("neither the fault nor the kill", {"fault": None, "kill": None}, {"scenario as required"}),
            ("the kill after the window's end", {"kill": self.END + 3600000}, {"scenario as required"}),
            ("no booking", {"booking": None}, {"scenario as required"}),
        ]
        with mock.patch.object(judge, "picture"):
            for name, changes, failing in cases:
                with self.subTest(name), tempfile.TemporaryDirectory() as top:
                    folders = self.lay_out(top, **changes)
                    with mock.patch("sys.stdout", io.StringIO()):
                        status = judge.main(["judge.py"] + folders + ["--requires", "fault,kill,booking", "--check"])
                    self.assertEqual(status, 1 if failing else 0)
                    with open(os.path.join(folders[3], "kpi.json")) as f:
                        checks = json.load(f)["functional"]
                    self.assertEqual({c["name"] for c in checks if not c["pass"]}, failing)
                    if name.startswith("the heater"):
                        # The stretch from Sunday's booking to Tuesday's office hours.
                        self.assertEqual(check(checks, "no needless heat")["worst"], "Sun 25 16:00 to Tue 27 07:00")


class ArrivalTest(JudgeCase):
    def test_arrival_is_reached_and_held(self):
        start = local_ms("2026-10-23 07:00")

        def air(*steps):  # (minutes from the start, air from then on)
            return lambda ms: [a for m, a in ((-999, 17.0),) + steps if ms >= start + m * MINUTE][-1]

        cases = [
            # the office's gains lift the air over the mark at the start; it sits at 20.72-20.78
            # for minutes but never under the hold: reached with the gains, the air before it
            ("lifted by the gains", air((-60, 20.3), (0, 20.85), (2, 20.75), (10, 20.9)),
             {"reached": "with the gains", "air_before_start": 20.3}),
            ("reached early and held", air((-10, 21.0)), {"error_min": -10.0}),
            # a touch of the mark that does not hold does not count
            ("a touch, then early", air((-20, 20.9), (-19, 20.3), (-5, 21.0)), {"error_min": -5.0}),
            ("late", air((-60, 20.0), (8, 21.0)), {"error_min": 8.0}),
            ("gone again at once", air((-30, 20.9), (-10, 20.4), (6, 21.0)), {"error_min": 6.0}),
            ("never", air((-60, 20.0)), {"error_min": None}),
            ("reached at +3 min and held", air((-60, 20.3), (3, 21.0)),
             {"reached": "with the gains", "air_before_start": 20.3}),
        ]
        # (name, air, hours of the trace from midnight, expected)
        cases = [(name, profile, 12, expected) for name, profile, expected in cases] + [
            # reached at +15 min of a trace that ends at +30 min: the hold is not seen
            ("reached in the trace's last 20 minutes", air((-60, 20.0), (15, 21.0)), 7.5, {"error_min": None}),
        ]
        for name, profile, hours, expected in cases:
            with self.subTest(name):
                rows = trace("2026-10-23 00:00", hours, air=profile)
                checks = judge.functional(rows, [], scenario(rows))
                arrived = check(checks, "optimum-start arrival")["arrivals"]
                self.assertEqual(len(arrived), 1)
                self.assertEqual({k: v for k, v in arrived[0].items() if k != "start"}, expected)


class SensorFaultTest(JudgeCase):
    def test_heat_while_the_sensor_is_failed(self):
        fault, back = local_ms("2026-10-25 09:00"), local_ms("2026-10-25 10:00")

        def failed(ms):
            return fault <= ms < back

        events = [(fault, "sensor fault"), (fault + 31000, "alarm on"), (back, "sensor back"), (back + 5000, "alarm off")]
        baseline = trace("2026-10-25 08:00", 3, heater_w=lambda ms: 500.0)
        cases = [
            # (name, heater in the failed hour, sensor column, passes, baseline's heat in that hour)
            ("full power", lambda ms: 4000.0, failed, False, 0.5),
            ("held at a safe position", lambda ms: 800.0, failed, True, 0.5),
            ("more than the margin", lambda ms: 1100.0, failed, False, 0.5),
            # 1 kWh, within the margin, but all of it in one quarter hour at full power
            ("a quarter hour at full power", lambda ms: 4000.0 if ms < fault + 900000 else 0.0, failed, False, 0.5),
            ("no failed rows in the trace", lambda ms: 800.0, lambda ms: False, False, 0.0),
        ]
        for name, power, sensor, passes, base_kwh in cases:
            with self.subTest(name):
                rows = trace("2026-10-25 08:00", 3, heater_w=lambda ms: power(ms) if failed(ms) else 500.0,
                             sensor=sensor)
                result = check(judge.functional(rows, events, scenario(rows, fault=(fault, back)), None, baseline),
                               "heat on the sensor fault")
                self.assertEqual(result["pass"], passes)
                self.assertAlmostEqual(result["baseline_kwh"], base_kwh, delta=0.01)


class ReportTest(JudgeCase):
    def test_table_holds_both_thermostats_ratios_aims_and_met(self):
        base = {"discomfort_kh": 5.0, "heating_kwh": 130.0, "store_kwh": 25.0, "cost_sek": 110.0, "peak_kw": 3.5}
        prog = dict(base, discomfort_kh=0.0, heating_kwh=126.0)
        ctrl = dict(base, discomfort_kh=0.0, heating_kwh=126.0, cost_sek=93.0)
        text, met = judge.table({"baseline": base, "programmed": prog, "controller": ctrl})
        self.assertEqual(met, {"discomfort_kh": True, "heating_kwh": False, "cost_sek": True})
        self.assertIn("| heating energy (kWh) | 130.00 | 126.00 | 126.00 | 0.97 | 1.00 | <= 0.90 x baseline | no |",
                      text.splitlines())

    def test_picture_scaled_to_the_air(self):
        rows = trace("2026-10-27 00:00", 24, air=lambda ms: 21.0 if building.occupied(judge.when(ms), None) else 17.0)
        with tempfile.TemporaryDirectory() as folder:
            figure = judge.picture({"baseline": rows, "programmed": rows, "controller": rows},
                                   os.path.join(folder, "week.png"))
        low, high = figure.axes[0].get_ylim()
        self.assertGreater(low, 15.0)
        self.assertLess(high, 23.0)


class WindowBookingTest(unittest.TestCase):
    """Each run's booking, by its window's first day: the week's Saturday workshop, and the Sunday
    meeting for a window that opens after it (the CI window), in building.py's lists, the
    programmed thermostat's options and the model's occupancy alike."""
    MODEL = os.path.join(os.path.dirname(judge.__file__), "building.py")

    def model(self, *args, given=None):
        return subprocess.run(["/usr/bin/python3", self.MODEL] + list(args), input=given, capture_output=True,
                              text=True, check=True).stdout

    def test_each_window_has_its_booking(self):
        saturday, sunday = "2026-10-24T13:00/2026-10-24T17:00", "2026-10-25T14:00/2026-10-25T16:00"
        cases = [
            # (the window's first day, the booking served, its title)
            (None, saturday, "Saturday workshop"),
            ("2026-10-23", saturday, "Saturday workshop"),
            ("2026-10-24", saturday, "Saturday workshop"),
            ("2026-10-25", sunday, "Sunday meeting"),
            ("2026-10-26", None, None),
        ]
        for day, served, title in cases:
            with self.subTest(day):
                program = self.model("program", *([day] if day else [])).split()
                self.assertEqual(program[:2], ["--holiday", "2026-10-26"])
                self.assertEqual(program[3] if len(program) > 2 else None, served)
                listed = json.loads(self.model("bookings", "room", *([day] if day else [])))
                self.assertEqual([b["title"] for b in listed], [title] if title else [])
                if served:
                    self.assertEqual([(b["start"], b["end"]) for b in listed],
                                     [tuple(local_ms(t.replace("T", " ")) // 1000 for t in served.split("/"))])

    def test_the_models_occupancy_is_the_windows(self):
        # The office's gains (12 W/m2 occupied, 1 otherwise, on 48 m2) on Sunday at 14:30: the
        # people of the meeting are in for a window from Sunday, not for the week's.
        step = "step %d 10 0 0\nquit\n" % local_ms("2026-10-25 14:30")
        for day, gains in (("2026-10-23", 48.0), ("2026-10-25", 576.0)):
            with self.subTest(day):
                answer = self.model("serve", "--model", "5r1c", "--start", str(local_ms(day + " 00:00")), given=step)
                self.assertEqual(float(answer.split()[5]), gains)


@unittest.skipUnless(os.environ.get("BUILDING_HARNESS"), "BUILDING_HARNESS names the harness program")
class ProgrammedThermostatTest(unittest.TestCase):
    def test_program_of_the_week(self):
        # Saturday (the booking 13:00-17:00), Sunday, the holiday Monday and Tuesday: comfort
        # from an hour before the booking and from 06:00 on Tuesday, not on the holiday.
        program = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(judge.__file__), "building.py"),
                                  "program"], capture_output=True, text=True, check=True).stdout.split()
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run([os.environ["BUILDING_HARNESS"], "--controller", "programmed", "--model", "2node",
                            "--start", "2026-10-24", "--days", "4", "--out", folder] + program, check=True,
                           capture_output=True)
            with open(os.path.join(folder, "trace.csv")) as f:
                rows = list(csv.DictReader(f))

        # The trace's occupied column is the thermostat's comfort program.
        comfort = {r["local"][:16]: r["occupied"] == "1" for r in rows}
        cases = [("2026-10-24 11:59", False), ("2026-10-24 12:00", True), ("2026-10-24 16:59", True),
                 ("2026-10-24 17:00", False), ("2026-10-26 06:00", False), ("2026-10-26 12:00", False),
                 ("2026-10-27 05:59", False), ("2026-10-27 06:00", True), ("2026-10-27 17:59", True),
                 ("2026-10-27 18:00", False)]
        for minute, expected in cases:
            with self.subTest(minute):
                self.assertEqual(comfort[minute], expected)


if __name__ == "__main__":
    unittest.main()
