#!/usr/bin/python3
"""The simulated building of the building week: a zone, its weather, its hot-water store and
the day-ahead prices, with Debian's numpy and scipy.

  building.py serve --start EPOCH_MS [--model 5r1c|none]
                                                      lockstep over standard input and output,
                                                      the window opening at EPOCH_MS
  building.py check                                   the model beside independent solutions
  building.py forecast EPOCH                          the forecast stand-in's answer at EPOCH
  building.py prices YEAR MONTH DAY                   one day's quarter-hour prices (JSON)
  building.py bookings RESOURCE [START]               the booking server's list: the booking of
                                                      a window opening on START (YYYY-MM-DD, the
                                                      week's first day if not given) on
                                                      RESOURCE (JSON, sim/bns's bookings.json)
  building.py program [START]                         the harness's options of the thermostat
                                                      programmed by hand for that window

The zone is the hourly 5R1C network of ISO 13790:2008 Annex C (the simple hourly method,
also ISO 52016-1's simplified form): an air node, a central surface node and one thermal
mass node, five conductances, stepped by the standard's Crank-Nicolson update with the time
step in place of its hour. Its parameters are those of a small office zone:

  geometry       BESTEST case 600 (ANSI/ASHRAE Standard 140): 8 m x 6 m floor, 2.7 m high,
                 12 m2 of window facing south
  envelope       BESTEST case 600 U-values: wall 0.514, roof 0.318, floor 0.039, window 3.0
                 W/(m2 K); 0.5 air changes an hour of infiltration
  mass           ISO 13790 Table 12, class "medium": Am = 2.5 Af, Cm = 165000 J/(m2 K) Af
  coupling       ISO 13790 7.2.2 and 12.2.2: At = 4.5 Af, h_is = 3.45, h_ms = 9.1 W/(m2 K)
  solar          window g-value 0.6, frame factor 0.8 and internal blinds with a shading factor
                 of 0.5 (ISO 13790 11.3 and 11.4 defaults)
  internal gains office occupied 12 W/m2, otherwise 1 W/m2 (ISO 13790 Table G.9 order)
  heater         electric, convective to the air node, 4 kW at 100 %

The air node has no heat capacity of its own (the network's air and furniture are in the mass
node): a 4 kW step of the heater lifts the air by 8.5 K at once. So the zone answers its heater
within a step, and is easier to regulate than a real room.

The hot-water store (the deferrable load): 200 l at 4186 J/(kg K), a 2 kW element with its own
cut-out at 60 degC, standing loss 1.5 W/K to a 20 degC room, drawn 4 kWh over each occupied
day. "store on" enables the element; the baseline keeps it enabled
below 50 degC until 55 degC. Hot water counts as served while the store is at or above
HOT_WATER_MIN whenever water is drawn.

The weather is synthetic, not measured: a late-October week at Stockholm (59.33 N, 18.07 E,
the price area's city): an outdoor temperature of 7 degC with a daily swing of +-3 K (lowest
at 03:00, highest at 15:00 solar time), a cold spell that lowers the mean by up to 8 K over
days 4 to 6 of the week (a raised cosine), and clear-sky sun: the solar position from the
day of year, the equation of time and the hour angle, the direct normal irradiance of
Meinel's air-mass model (1353 W/m2 x 0.7^(AM^0.678)) and a diffuse sky of 10 % of it, on the
south window. Prices follow a Nordic autumn day: low at night, a morning peak at 08:00, a
midday dip and an evening peak at 18:00, scaled a little from day to day, per quarter hour of
the local day (Europe/Stockholm, as the price stand-in serves them): served_price is the price
of a quarter hour, the one the controller is given.

The occupancy (the internal gains and the store's draws follow it): weekdays 07:00-18:00 but the
holiday (Monday 26 October), and the run's booking of the meeting room: the first of BOOKINGS that
ends after its window opens, so the week's (from Friday 23) is on Saturday 24 October
13:00-17:00, and a window that opens after it (the CI one, from Sunday 25) has its own on Sunday
afternoon, 14:00-16:00.

Lockstep: each line "step <epoch ms> <seconds> <heater percent> <store 0|1>"
is answered by one line "<air> <surface> <mass> <outdoor> <solar W> <internal W> <store degC>
<store W>"; "forecast EPOCH PATH" writes the forecast stand-in's file, "prices YEAR MONTH DAY
ROOT" the price stand-in's files of that day (areas SE1-SE4), each answered "ok"; "quit" ends. With --model none the zone is left out (its three figures are 0):
the harness steps its own two-node zone.
"""
import datetime
import json
import math
import os
import sys
import zoneinfo

import numpy as np

ZONE = zoneinfo.ZoneInfo("Europe/Stockholm")
LATITUDE, LONGITUDE = 59.33, 18.07
WEEK_START = datetime.datetime(2026, 10, 23, tzinfo=ZONE)  # the synthetic week's first day
RHO_C_AIR = 1200.0  # J/(m3 K)
SOLAR_FACTOR = 0.6 * 0.8 * 0.5  # g-value x frame factor x shading factor
HOT_WATER_MIN = 45.0  # degC: the lowest store temperature at which a draw is served


class Zone5R1C:
    """ISO 13790 Annex C: nodes air, surface (s) and mass (m); temperatures in degC, powers W."""

    def __init__(self):
        af, height = 48.0, 2.7
        window = 12.0
        wall = 2 * (8.0 + 6.0) * height - window
        self.af = af
        self.h_ve = RHO_C_AIR * af * height * 0.5 / 3600.0
        self.h_tr_w = window * 3.0
        h_tr_op = wall * 0.514 + af * 0.318 + af * 0.039
        self.a_m = 2.5 * af
        self.c_m = 165000.0 * af
        self.a_t = 4.5 * af
        self.h_tr_is = 3.45 * self.a_t
        self.h_tr_ms = 9.1 * self.a_m
        self.h_tr_em = 1.0 / (1.0 / h_tr_op - 1.0 / self.h_tr_ms)
        self.h_tr_op = h_tr_op
        self.window = window
        self.heater_w = 4000.0
        self.theta_m = 17.0
        self.theta_air = self.theta_s = 17.0

    def gains(self, phi_int, phi_sol, phi_hc):
        """ISO 13790 C.1-C.3: the heat flows to the air, surface and mass nodes."""
        phi_ia = 0.5 * phi_int + phi_hc
        phi_m = self.a_m / self.a_t * (0.5 * phi_int + phi_sol)
        phi_st = (1.0 - self.a_m / self.a_t - self.h_tr_w / (9.1 * self.a_t)) * (0.5 * phi_int + phi_sol)
        return phi_ia, phi_st, phi_m

    def step(self, seconds, theta_e, phi_int, phi_sol, phi_hc):
        """One Crank-Nicolson step (ISO 13790 C.4-C.11 with the step for the hour)."""
        h1 = 1.0 / (1.0 / self.h_ve + 1.0 / self.h_tr_is)
        h2 = h1 + self.h_tr_w
        h3 = 1.0 / (1.0 / h2 + 1.0 / self.h_tr_ms)
        phi_ia, phi_st, phi_m = self.gains(phi_int, phi_sol, phi_hc)
        theta_sup = theta_e
        phi_mtot = phi_m + self.h_tr_em * theta_e + h3 * (
            phi_st + self.h_tr_w * theta_e + h1 * (phi_ia / self.h_ve + theta_sup)) / h2
        c = self.c_m / seconds
        before = self.theta_m
        self.theta_m = (before * (c - 0.5 * (h3 + self.h_tr_em)) + phi_mtot) / (c + 0.5 * (h3 + self.h_tr_em))
        mean = 0.5 * (before + self.theta_m)
        self.theta_s = (self.h_tr_ms * mean + phi_st + self.h_tr_w * theta_e
                        + h1 * (theta_sup + phi_ia / self.h_ve)) / (self.h_tr_ms + self.h_tr_w + h1)
        self.theta_air = (self.h_tr_is * self.theta_s + self.h_ve * theta_sup + phi_ia) / (self.h_tr_is + self.h_ve)
        return self.theta_air

    def nodal(self, theta_m, theta_e, phi_int, phi_sol, phi_hc):
        """Air and surface from the mass by the network's own node balances, solved as a linear
        system (independent of the standard's combined conductances)."""
        phi_ia, phi_st, _ = self.gains(phi_int, phi_sol, phi_hc)
        g = np.array([[self.h_ve + self.h_tr_is, -self.h_tr_is],
                      [-self.h_tr_is, self.h_tr_is + self.h_tr_w + self.h_tr_ms]])
        b = np.array([self.h_ve * theta_e + phi_ia, self.h_tr_w * theta_e + self.h_tr_ms * theta_m + phi_st])
        return np.linalg.solve(g, b)

    def mass_rate(self, theta_m, theta_e, phi_int, phi_sol, phi_hc):
        """d(theta_m)/dt from the mass node's balance."""
        _, _, phi_m = self.gains(phi_int, phi_sol, phi_hc)
        _, theta_s = self.nodal(theta_m, theta_e, phi_int, phi_sol, phi_hc)
        flow = self.h_tr_ms * (theta_s - theta_m) + self.h_tr_em * (theta_e - theta_m) + phi_m
        return flow / self.c_m

    def conductance(self):
        """The whole zone's conductance from the air node to outdoors, W/K."""
        mass_path = 1.0 / (1.0 / self.h_tr_ms + 1.0 / self.h_tr_em)
        surface_path = 1.0 / (1.0 / self.h_tr_is + 1.0 / (self.h_tr_w + mass_path))
        return self.h_ve + surface_path


class Store:
    """The hot-water store: one mixed node."""

    def __init__(self):
        self.capacity = 200.0 * 4186.0  # J/K
        self.element_w = 2000.0
        self.loss = 1.5  # W/K
        self.draw_w = 4000.0 * 3600.0 / (11 * 3600.0)  # 4 kWh over 11 hours
        self.theta = 55.0
        self.baseline_on = False

    def step(self, seconds, enabled, occupied_weekday):
        on = enabled and self.theta < 60.0
        power = self.element_w if on else 0.0
        flow = power - self.loss * (self.theta - 20.0) - (self.draw_w if occupied_weekday else 0.0)
        self.theta += seconds * flow / self.capacity
        return power


def solar_south(when):
    """Clear-sky irradiance on a south-facing vertical window, W/m2, at an aware datetime."""
    utc = when.astimezone(datetime.timezone.utc)
    day = utc.timetuple().tm_yday
    gamma = 2 * math.pi / 365 * (day - 1 + (utc.hour - 12) / 24)
    declination = (0.006918 - 0.399912 * math.cos(gamma) + 0.070257 * math.sin(gamma)
                   - 0.006758 * math.cos(2 * gamma) + 0.000907 * math.sin(2 * gamma)
                   - 0.002697 * math.cos(3 * gamma) + 0.00148 * math.sin(3 * gamma))
    equation = 229.18 * (0.000075 + 0.001868 * math.cos(gamma) - 0.032077 * math.sin(gamma)
                         - 0.014615 * math.cos(2 * gamma) - 0.040849 * math.sin(2 * gamma))
    minutes = utc.hour * 60 + utc.minute + utc.second / 60 + equation + 4 * LONGITUDE
    hour_angle = math.radians(minutes / 4 - 180)
    lat = math.radians(LATITUDE)
    cos_zenith = (math.sin(lat) * math.sin(declination)
                  + math.cos(lat) * math.cos(declination) * math.cos(hour_angle))
    if cos_zenith <= 0.01:
        return 0.0
    air_mass = 1.0 / cos_zenith
    direct = 1353.0 * 0.7 ** (air_mass ** 0.678)
    # Incidence on a vertical south surface: the sun's southward component.
    sin_zenith = math.sqrt(max(0.0, 1 - cos_zenith * cos_zenith))
    cos_azimuth_south = (math.sin(lat) * cos_zenith - math.sin(declination)) / (math.cos(lat) * sin_zenith)
    cos_incidence = max(0.0, sin_zenith * cos_azimuth_south)
    return direct * cos_incidence + 0.1 * direct * 0.5


def outdoor(when):
    """The synthetic outdoor temperature at an aware datetime, degC."""
    days = (when - WEEK_START).total_seconds() / 86400.0
    utc = when.astimezone(datetime.timezone.utc)
    solar_hour = (utc.hour + utc.minute / 60 + LONGITUDE / 15) % 24
    swing = 3.0 * math.cos(2 * math.pi * (solar_hour - 15.0) / 24.0)
    spell = 8.0 * 0.5 * (1 - math.cos(2 * math.pi * (days - 3.0) / 3.0)) if 3.0 <= days <= 6.0 else 0.0
    return 7.0 + swing - spell


HOLIDAY = datetime.date(2026, 10, 26)  # a weekday off: setback all day
# The meeting room's bookings, (start, end, title); a run has the first that ends after its
# window opens (booking()).
BOOKINGS = ((datetime.datetime(2026, 10, 24, 13, 0, tzinfo=ZONE), datetime.datetime(2026, 10, 24, 17, 0, tzinfo=ZONE),
             "Saturday workshop"),
            (datetime.datetime(2026, 10, 25, 14, 0, tzinfo=ZONE), datetime.datetime(2026, 10, 25, 16, 0, tzinfo=ZONE),
             "Sunday meeting"))
BOOKING = BOOKINGS[0][:2]  # the week's


def booking(start):
    """The booking of a run whose window opens at the aware datetime start: (start, end, title),
    or None when every booking ended before it."""
    return next((b for b in BOOKINGS if b[1] > start), None)


def occupied(when, booked):
    """Whether people are in: weekdays 07:00-18:00 local but the holiday, and the run's booking
    booked (its start and end first, or None)."""
    local = when.astimezone(ZONE)
    if booked and booked[0] <= local < booked[1]:
        return True
    return local.weekday() < 5 and local.date() != HOLIDAY and 7 <= local.hour < 18


def day_booking(day):
    """The booking of a window opening at the local midnight of day (YYYY-MM-DD; the week's first
    day when None)."""
    return booking(WEEK_START if day is None else
                   datetime.datetime.combine(datetime.date.fromisoformat(day), datetime.time(), ZONE))


def internal_gains(zone, occupied):
    return zone.af * (12.0 if occupied else 1.0)


def price(when):
    """The day-ahead price at an aware datetime, SEK/kWh: a Nordic autumn day."""
    local = when.astimezone(ZONE)
    hour = local.hour + local.minute / 60.0
    shape = (0.35 + 0.9 * math.exp(-((hour - 8.0) / 1.6) ** 2) + 1.1 * math.exp(-((hour - 18.0) / 2.0) ** 2)
             + 0.35 * math.exp(-((hour - 13.0) / 3.0) ** 2))
    day = local.toordinal()
    scale = 1.0 + 0.15 * math.sin(day * 2.1)
    return round(shape * scale, 4)


def quarter_start(when):
    """The start of the quarter hour holding an aware datetime (local quarters are UTC ones)."""
    utc = when.astimezone(datetime.timezone.utc)
    return utc.replace(minute=utc.minute - utc.minute % 15, second=0, microsecond=0)


def served_price(when):
    """The price the price stand-in serves for the quarter hour holding when, SEK/kWh."""
    return price(quarter_start(when))


def day_prices(year, month, day):
    start = datetime.datetime(year, month, day, tzinfo=ZONE)
    after = (start + datetime.timedelta(days=1)).date()
    end = datetime.datetime(after.year, after.month, after.day, tzinfo=ZONE)
    instant = start.astimezone(datetime.timezone.utc)
    last = end.astimezone(datetime.timezone.utc)
    out = []
    while instant < last:
        following = instant + datetime.timedelta(minutes=15)
        p = price(instant)
        out.append({"SEK_per_kWh": p, "EUR_per_kWh": round(p / 11, 5), "EXR": 11.0,
                    "time_start": instant.astimezone(ZONE).isoformat(),
                    "time_end": following.astimezone(ZONE).isoformat()})
        instant = following
    return out


FORECAST_NAMES = ["temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain",
                  "snowfall", "wind_speed_10m", "wind_direction_10m", "visibility", "cloud_cover", "uv_index",
                  "precipitation_probability"]


def forecast(epoch):
    """The forecast API's answer at a time: 72 hours from its hour, temperature from the synthetic
    weather (a perfect forecast), clear sky, still air."""
    hour = epoch - epoch % 3600
    fixed = {"relative_humidity_2m": 80.0, "pressure_msl": 1015.0, "rain": 0.0, "snowfall": 0.0,
             "wind_speed_10m": 0.0, "wind_direction_10m": 180.0, "visibility": 20000.0, "cloud_cover": 0.0,
             "uv_index": 0.5, "precipitation_probability": 0.0}

    def values(when):
        t = round(outdoor(when), 2)
        return dict(fixed, temperature_2m=t, apparent_temperature=t)

    now = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    current = {"time": epoch - epoch % 900, "interval": 900, **values(now)}
    hours = [hour + 3600 * i for i in range(72)]
    hourly = {"time": hours}
    samples = [values(datetime.datetime.fromtimestamp(h, datetime.timezone.utc)) for h in hours]
    for name in FORECAST_NAMES:
        hourly[name] = [s[name] for s in samples]
    offset = int(now.astimezone(ZONE).utcoffset().total_seconds())
    return {"utc_offset_seconds": offset, "current": current, "hourly": hourly}


def write_atomic(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def serve(argv):
    model = "5r1c"
    if "--model" in argv:
        model = argv[argv.index("--model") + 1]
    start = datetime.datetime.fromtimestamp(int(argv[argv.index("--start") + 1]) / 1000.0, datetime.timezone.utc)
    booked = booking(start)
    zone = Zone5R1C() if model == "5r1c" else None
    store = Store()
    out = sys.stdout
    for line in sys.stdin:
        words = line.split()
        if not words or words[0] == "quit":
            break
        if words[0] == "forecast":  # "forecast <epoch s> <path>": the forecast stand-in's file
            write_atomic(words[2], json.dumps(forecast(int(words[1]))))
            out.write("ok\n")
            out.flush()
            continue
        if words[0] == "prices":  # "prices <year> <month> <day> <root>": the price stand-in's files
            year, month, day = (int(w) for w in words[1:4])
            for area in range(1, 5):
                write_atomic(os.path.join(words[4], "api/v1/prices/%04d/%02d-%02d_SE%d.json" % (year, month, day, area)),
                             json.dumps(day_prices(year, month, day)))
            out.write("ok\n")
            out.flush()
            continue
        if words[0] == "state":  # "state <air> <mass> <store>": a zone and store at rest
            if zone:
                zone.theta_m = zone.theta_s = zone.theta_air = float(words[1])
            store.theta = float(words[3])
            out.write("ok\n")
            out.flush()
            continue
        epoch_ms, seconds, percent, store_on = (float(w) for w in words[1:5])
        when = datetime.datetime.fromtimestamp(epoch_ms / 1000.0, datetime.timezone.utc)
        theta_e = outdoor(when)
        phi_sol = zone.window * SOLAR_FACTOR * solar_south(when) if zone else 0.0
        people = occupied(when, booked)
        phi_int = internal_gains(zone, people) if zone else 0.0
        store_w = store.step(seconds, store_on > 0, people)
        if zone:
            zone.step(seconds, theta_e, phi_int, phi_sol, zone.heater_w * min(max(percent, 0.0), 100.0) / 100.0)
            air, surface, mass = zone.theta_air, zone.theta_s, zone.theta_m
        else:
            air = surface = mass = 0.0
        out.write("%.4f %.4f %.4f %.4f %.1f %.1f %.3f %.0f\n" % (air, surface, mass, theta_e, phi_sol, phi_int,
                                                               store.theta, store_w))
        out.flush()


def check():
    """The 5R1C stepping beside independent solutions of the same network; exit 1 on a miss."""
    from scipy.integrate import solve_ivp
    from scipy.linalg import expm

    failures = []

    def expect(name, got, want, tolerance):
        ok = abs(got - want) <= tolerance
        print("%-58s %10.4f %10.4f  %s" % (name, got, want, "ok" if ok else "MISS"))
        if not ok:
            failures.append(name)

    # Steady state: heat in equals the zone's conductance times the temperature difference.
    zone = Zone5R1C()
    theta_e, heat = 0.0, 2000.0
    for _ in range(24 * 60):
        zone.step(3600.0, theta_e, 0.0, 0.0, heat)
    expect("steady air rise (K) = heat / conductance", zone.theta_air - theta_e, heat / zone.conductance(), 1e-6)
    flows = (zone.h_ve * (zone.theta_air - theta_e) + zone.h_tr_w * (zone.theta_s - theta_e)
             + zone.h_tr_em * (zone.theta_m - theta_e))
    expect("steady heat loss (W) through ventilation, window, mass", flows, heat, 1e-6)
    # H_tr_em in series with H_tr_ms gives back the opaque elements' H_tr_op (ISO 13790 (64)).
    total = zone.h_ve + 1.0 / (1.0 / zone.h_tr_is + 1.0 / (zone.h_tr_w + zone.h_tr_op))
    expect("conductance vs H_ve + H_tr_is in series with H_tr_w + H_tr_op", zone.conductance(), total, 1e-9)

    # A cooling and heating day with sun and gains: the standard's steps against scipy's solver
    # of the nodal equations, and against the exact discretisation by the matrix exponential.
    def inputs(t):
        when = WEEK_START + datetime.timedelta(seconds=t)
        occupied = 7 * 3600 <= t % 86400 < 18 * 3600
        heat = 3000.0 if 5 * 3600 <= t % 86400 < 16 * 3600 else 0.0
        return outdoor(when), internal_gains(zone, occupied), zone.window * SOLAR_FACTOR * solar_south(when), heat

    horizon = 2 * 86400
    for step in (3600.0, 600.0, 60.0):
        stepped = Zone5R1C()
        stepped.theta_m = 16.0
        exact = 16.0
        worst_exp = worst_ivp = 0.0
        t = 0.0
        while t < horizon:
            e, i, s, h = inputs(t)
            stepped.step(step, e, i, s, h)
            # dtheta_m/dt = a theta_m + b over the step: the augmented matrix's exponential.
            b = stepped.mass_rate(0.0, e, i, s, h)
            a = stepped.mass_rate(1.0, e, i, s, h) - b
            exact = (expm(np.array([[a, b], [0.0, 0.0]]) * step) @ np.array([exact, 1.0]))[0]
            worst_exp = max(worst_exp, abs(stepped.theta_m - exact))
            t += step
        # One run of the nodal equations through scipy's integrator with the same held inputs.
        def rate(time, y):
            e, i, s, h = inputs(step * math.floor(time / step + 1e-9))
            return [Zone5R1C.mass_rate(stepped, y[0], e, i, s, h)]

        grid = np.arange(step, horizon + 1, step)
        sol = solve_ivp(rate, (0, horizon), [16.0], t_eval=grid, rtol=1e-9, atol=1e-9, max_step=step / 4)
        check_zone = Zone5R1C()
        check_zone.theta_m = 16.0
        t = 0.0
        for k in range(len(grid)):
            e, i, s, h = inputs(t)
            check_zone.step(step, e, i, s, h)
            worst_ivp = max(worst_ivp, abs(check_zone.theta_m - sol.y[0][k]))
            t += step
        # Crank-Nicolson is second order: its error falls with the step.
        limit = 0.05 if step >= 3600 else 0.005
        expect("mass vs expm, %5.0f s steps, worst (K)" % step, worst_exp, 0.0, limit)
        expect("mass vs solve_ivp, %5.0f s steps, worst (K)" % step, worst_ivp, 0.0, limit)
    # The air node from the standard's closed form against the nodal linear solve.
    zone = Zone5R1C()
    zone.step(600.0, 3.0, 500.0, 800.0, 2500.0)
    air, surface = zone.nodal(0.5 * (17.0 + zone.theta_m), 3.0, 500.0, 800.0, 2500.0)
    expect("air node: closed form vs nodal solve (K)", zone.theta_air, air, 1e-9)
    expect("surface node: closed form vs nodal solve (K)", zone.theta_s, surface, 1e-9)
    print("model check: %d failed" % len(failures))
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "serve":
        serve(argv)
        return 0
    if len(argv) >= 2 and argv[1] == "check":
        return check()
    if len(argv) == 3 and argv[1] == "forecast":
        json.dump(forecast(int(argv[2])), sys.stdout)
        return 0
    if len(argv) == 5 and argv[1] == "prices":
        json.dump(day_prices(int(argv[2]), int(argv[3]), int(argv[4])), sys.stdout)
        return 0
    if len(argv) in (3, 4) and argv[1] == "bookings":
        booked = day_booking(argv[3] if len(argv) == 4 else None)
        json.dump([{"id": "b0000000-0000-4000-8000-00000000b00c", "resource": argv[2],
                    "start": int(booked[0].timestamp()), "end": int(booked[1].timestamp()), "heat": 21,
                    "title": booked[2]}] if booked else [], sys.stdout)
        return 0
    if len(argv) in (2, 3) and argv[1] == "program":
        booked = day_booking(argv[2] if len(argv) == 3 else None)
        print("--holiday %s%s" % (HOLIDAY.isoformat(), " --booking " + "/".join(
            t.strftime("%Y-%m-%dT%H:%M") for t in booked[:2]) if booked else ""))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
