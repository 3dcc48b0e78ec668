#!/usr/bin/python3
"""The building week's script as CI runs it, on programs already built (VORN_WEEK_BIN, the build
tree's folder): one run per folder, every process of a run ends with it, however it ends, and
the board's device path with it; the model is the running checkout's, and a web stand-in that
holds a connection is let go while the run goes on.

With VORN_WEEK_REPEAT set, the same options give the same record and trace at any load: four
runs of the two-node room from the start to 04:00 on Sunday 25 October, at once, with a busy
process on each core beside them."""
import csv
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BIN = os.environ.get("VORN_WEEK_BIN")
REFUSED = 3  # the script's exit status when another run holds the folder


def start(folder, *options, top=TOP):
    env = dict(os.environ, VORN_WEEK_BIN=BIN)
    return subprocess.Popen([os.path.join(top, "scripts", "building-week"), "--ci", "--out", folder] + list(options),
                            cwd=top, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def checkout(top, edits):
    """This checkout's scripts and simulators copied into top, each file named in edits changed
    there ({path: (text, its replacement)})."""
    for part in ("scripts", "sim"):
        shutil.copytree(os.path.join(TOP, part), os.path.join(top, part), symlinks=True)
    for path, (old, new) in edits.items():
        with open(os.path.join(top, path)) as f:
            text = f.read()
        if old not in text:
            raise AssertionError("%s holds no %r" % (path, old))
        with open(os.path.join(top, path), "w") as f:
            f.write(text.replace(old, new))


def await_file_text(path, text, process, seconds=240):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        if process.poll() is not None:
            return False
        time.sleep(0.2)
    return False


def children():
    """Each process's children, from /proc."""
    tree = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    stat = f.read()
            except OSError:
                continue
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            tree.setdefault(parent, []).append(int(name))
    return tree


def descendants(pid):
    tree, found, todo = children(), [], [pid]
    while todo:
        for child in tree.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def left_after(pids, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(alive(p) for p in pids):
        time.sleep(0.1)
    return [p for p in pids if alive(p)]


def harness_of(process):
    """The controller's harness among the run's processes: the one with a child of the same
    program (the controller)."""
    for pid in descendants(process.pid):
        try:
            with open("/proc/%d/cmdline" % pid) as f:
                if "--bundle" in f.read().split("\0"):
                    return pid
        except OSError:
            pass
    return None


@unittest.skipUnless(BIN, "VORN_WEEK_BIN names a build tree with the harness and the cloud stand-ins")
class OneRunPerFolderTest(unittest.TestCase):
    def test_a_second_run_is_refused_naming_the_first_and_changing_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            first = start(folder, "--days", "0.05")
            try:
                record = os.path.join(folder, "controller", "record.log")
                self.assertTrue(await_file_text(record, "controller started", first), first.stderr.read()
                                if first.poll() is not None else "no controller started")
                before = os.stat(record)
                began = time.monotonic()
                second = start(folder, "--days", "0.05")
                out, err = second.communicate(timeout=60)
                self.assertEqual(second.returncode, REFUSED, err)
                self.assertLess(time.monotonic() - began, 10, "refused at once")
                self.assertIn("another run (pid %d) holds %s" % (first.pid, folder), err)
                # The first run's files are its own still: the same record, growing.
                self.assertEqual(os.stat(record).st_ino, before.st_ino)
                with open(os.path.join(folder, ".lock")) as f:
                    self.assertEqual(f.read().strip(), str(first.pid))
            finally:
                first.kill()
                first.wait()
                left_after(descendants(first.pid))


@unittest.skipUnless(BIN, "VORN_WEEK_BIN names a build tree with the harness and the cloud stand-ins")
class EveryProcessEndsWithTheRunTest(unittest.TestCase):
    def test_each_way_a_run_ends(self):
        # How the run ends: a signal to the script or to the controller's harness, or its end.
        ends = [("SIGTERM to the script", "script", signal.SIGTERM),
                ("SIGINT to the script", "script", signal.SIGINT),
                ("SIGKILL to the script", "script", signal.SIGKILL),
                ("SIGKILL to the harness", "harness", signal.SIGKILL),
                ("its end", None, None)]
        for name, whom, sig in ends:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                run = start(folder, "--days", "0.01" if whom is None else "0.05")
                record = os.path.join(folder, "controller", "record.log")
                self.assertTrue(await_file_text(record, "controller started", run), name)
                processes = descendants(run.pid)
                harness = harness_of(run)
                self.assertIsNotNone(harness, name)
                # The harness, its controller, the model, the router, the key server and the
                # three web stand-ins at least.
                self.assertGreaterEqual(len(processes), 8, name)
                link = os.path.join(folder, "controller", "root", "dev", "ttyUSB4")
                self.assertTrue(os.path.exists(link), name)
                if whom == "script":
                    run.send_signal(sig)
                elif whom == "harness":
                    os.kill(harness, sig)
                run.communicate(timeout=600)
                self.assertEqual(left_after(processes), [], name)
                # The board's device path leads nowhere once the run ended: nothing left over
                # reaches a terminal that the system gives another run later.
                with self.assertRaises(OSError, msg=name):
                    os.close(os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
                # Nor is it left behind pointing at a dead harness's descriptor.
                self.assertFalse(os.path.lexists(link), name)


@unittest.skipUnless(BIN, "VORN_WEEK_BIN names a build tree with the harness and the cloud stand-ins")
class RunningCheckoutTest(unittest.TestCase):
    """The script run from another checkout than the build tree's source, on the same programs."""

    def test_the_model_is_the_running_checkouts(self):
        # That checkout's model has an outdoor temperature 30 K above this one's.
        with tempfile.TemporaryDirectory() as top:
            checkout(top, {"sim/building/building.py": ("    return 7.0 + swing - spell", "    return 37.0 + swing - spell")})
            folder = os.path.join(top, "out")
            out, err = start(folder, "--days", "0.01", top=top).communicate(timeout=600)
            self.assertIn("building-week: ran in", out, err[-2000:])
            for run in ("baseline", "programmed", "controller"):
                with self.subTest(run), open(os.path.join(folder, run, "trace.csv")) as f:
                    self.assertGreater(min(float(r["outdoor"]) for r in csv.DictReader(f)), 25.0)

    def test_a_stand_in_that_holds_its_connection_is_let_go(self):
        # The forecast stand-in keeps the controller's first connection without answering, waiting
        # for more from it: the harness lets it go, and the run goes on to its end.
        hold = ("    def do_GET(self):\n        root = self.server.root\n",
                "    def do_GET(self):\n        root = self.server.root\n"
                "        if not os.path.exists(os.path.join(root, 'held')):\n"
                "            open(os.path.join(root, 'held'), 'w').close()\n"
                "            self.connection.recv(1)\n")
        with tempfile.TemporaryDirectory() as top:
            checkout(top, {"sim/weather/weather-server.py": hold})
            folder = os.path.join(top, "out")
            began = time.monotonic()
            out, err = start(folder, "--days", "0.01", top=top).communicate(timeout=600)
            with open(os.path.join(folder, "controller.log")) as f:
                log = f.read()
            with open(os.path.join(folder, "controller", "work", "controller.out")) as f:
                child = f.read()
            with open(os.path.join(folder, "controller", "record.log")) as f:
                record = f.read()
            self.assertTrue(os.path.exists(os.path.join(folder, "controller-standins", "weather", "held")))
            # The run went to its end: the harness's figures noted there, the controller never lost.
            self.assertNotIn("controller lost", record, log[-2000:])
            self.assertIn(" steps ", record, log[-2000:])
            self.assertRegex(child, r"building: a stand-in on port \d+ held the clock for \d+ s of real time; let go")
            self.assertGreater(time.monotonic() - began, 30)


def read_trace(folder):
    with open(os.path.join(folder, "controller", "trace.csv")) as f:
        return list(csv.DictReader(f))


def quarter_peak(rows):
    power = [float(r["heater_w"]) for r in rows]
    return max(sum(power[i:i + 90]) / 90 for i in range(0, len(power), 90))


FIGURES = {
    "heat": lambda rows: sum(float(r["heater_w"]) for r in rows),
    "peak": quarter_peak,
    "air": lambda rows: sum(float(r["air"]) for r in rows),
}


def read_events(folder):
    with open(os.path.join(folder, "controller", "record.log")) as f:
        lines = [line.split(maxsplit=3) for line in f]
    # The harness's own figures (passes, real time waited) are not the controller's record.
    return [(int(ms), what.strip()) for ms, _, _, what in lines
            if not what.startswith(("steps ", "asked ", "waited "))]


@unittest.skipUnless(BIN and os.environ.get("VORN_WEEK_REPEAT"), "VORN_WEEK_REPEAT runs the repeated runs")
class SameRecordAtAnyLoadTest(unittest.TestCase):
    RUNS = 4
    DAYS = "0.1667"  # Sunday 25 October from 00:00 to 04:00 (summer time ends at 03:00)

    def test_four_runs_at_once_beside_busy_processes(self):
        # A busy process on each core beside them: every core loaded, the runs' own work on top.
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(len(os.sched_getaffinity(0)))]
        runs = []
        try:
            with tempfile.TemporaryDirectory() as top:
                folders = [os.path.join(top, str(i)) for i in range(self.RUNS)]
                runs = [start(folder, "--days", self.DAYS) for folder in folders]
                for run in runs:
                    out, err = run.communicate(timeout=3600)
                    # Each run went to its end (the judge's checks of a window of a few hours,
                    # without a working day, are not what is compared here).
                    self.assertIn("building-week: ran in", out, err[-2000:])
                traces = [read_trace(f) for f in folders]
                events = [read_events(f) for f in folders]
        finally:
            for process in runs + busy:
                if process.poll() is None:
                    process.kill()
                process.communicate()
        first = traces[0]
        self.assertGreater(len(first), 1400)
        self.assertEqual(events[0][0][1], "controller started")
        for i in range(1, self.RUNS):
            with self.subTest(run=i):
                # The same events, each within a second of the first run's.
                self.assertEqual([what for _, what in events[i]], [what for _, what in events[0]])
                for (ms, what), (ms0, _) in zip(events[i], events[0]):
                    self.assertLessEqual(abs(ms - ms0), 1000, what)
                # The same trace rows, and its figures within 0.1 %: the heat, the highest
                # quarter hour of it, the air's degree hours.
                self.assertEqual([r["epoch_ms"] for r in traces[i]], [r["epoch_ms"] for r in first])
                for name, figure in FIGURES.items():
                    value, value0 = figure(traces[i]), figure(first)
                    self.assertLessEqual(abs(value - value0), 0.001 * abs(value0), name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
