#!/usr/bin/python3
"""The building week's harness's programmed thermostat (sim/building's program, given by
BUILDING_HARNESS) on its own."""
import csv
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "building"))
import judge  # noqa: E402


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
