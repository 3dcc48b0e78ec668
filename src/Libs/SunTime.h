// Sunrise and sunset of a UTC calendar date at a place (degrees, north and east positive),
// by the low-precision solar formulas; all results are UTC.
#pragma once

#include <cstdint>

double radian(double degrees);
double degree(double radians);
// Seconds since 1970 of a UTC date and time (seconds 0).
int64_t AbsTime(int64_t year, int month, int day, int hour, int minute);
// The UT hour of sunrise (rise 1) or sunset (rise 0) by iteration from T (centuries from
// 2000-01-01T12:00Z) and a first guess; 0.0 when the sun stays down, 180.0 when it stays up.
double CalcTime(double T, double latitude, double longitude, int rise, double startUT);
// 0 and the event's hour in [0, 24); 1 the sun stays above for the event asked; 2 below.
int RiseSet(int64_t year, int month, int day, double latitude, double longitude, double* hours, int rise,
            double zoneHours);
// 0 and the event's UTC time (whole seconds); 1 polar night, 2 polar day (outputs 0).
int sunTime(int64_t year, int month, int day, double latitude, double longitude, int rise, int* hour, int* minute,
            int* second);
// 1 when the instant (UTC seconds) lies in the night at the place, else 0.
int isNightPeriod(double time, double latitude, double longitude);
