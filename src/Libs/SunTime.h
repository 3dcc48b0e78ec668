// Sunrise and sunset of a UTC calendar date at a place (degrees, north and east positive),
// by the low-precision solar formulas; all results are UTC.
#pragma once

#include <array>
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

// One place's RiseSet answers by UTC day number (days from 1970-01-01), kept for the few days
// around those last asked for, so that each date costs its local-time conversion once. The
// answers are those of the functions above; they are dropped when the place changes or the
// process zone is applied again (AbsTime reads the zone).
inline constexpr int SunDays_SLOTS = 8;
struct SunDays {
  struct Day {
    int64_t dayNumber;
    uint8_t known;     // bit 0 sunset, bit 1 sunrise
    int8_t result[2];  // RiseSet's result by rise
    double hours[2];
  };
  uint8_t placed;
  double latitude;
  double longitude;
  uint32_t zone;  // CivilTime_ZoneGeneration of the answers kept
  std::array<Day, SunDays_SLOTS> days;
};
// Sets the place; keeps the answers when neither it nor the zone changed.
void SunDays_Place(SunDays* days, double latitude, double longitude);
// RiseSet (zoneHours 0), sunTime and isNightPeriod at the place.
int SunDays_RiseSet(SunDays* days, int64_t dayNumber, int rise, double* hours);
int SunDays_sunTime(SunDays* days, int64_t dayNumber, int rise, int* hour, int* minute, int* second);
int SunDays_isNightPeriod(SunDays* days, double time);
