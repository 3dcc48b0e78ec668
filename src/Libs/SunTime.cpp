#include "Libs/SunTime.h"

#include <bit>
#include <cmath>
#include <ctime>
#include <initializer_list>

#include "Libs/CivilTime.h"
#include "Libs/Clock.h"
#include "Libs/RealConvert.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kEpoch = 946728000.0;            // 2000-01-01T12:00:00Z
constexpr double kCenturySeconds = 3155673600.0;  // 36524 days
constexpr double kCenturyHours = 876576.0;
constexpr double kOneDay = 1.0 / 36524.0;
constexpr int kIterations = 10;
constexpr double kTolerance = 1.0 / 600.0;
constexpr double kNever = 180.0;

// Into [0, period) in one step, whatever the size of the value.
double Wrap(double value, double period)
{
  const double r = std::fmod(value, period);
  return r < 0.0 ? r + period : r;
}

}  // namespace

double radian(double degrees) { return degrees * kPi / 180.0; }
double degree(double radians) { return radians * 180.0 / kPi; }

int64_t AbsTime(int64_t year, int month, int day, int hour, int minute)
{
  std::tm parts{};
  parts.tm_year = static_cast<int>(year - 1900);
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_isdst = 0;
  return CivilTime_FromLocal(&parts) - 3600 * static_cast<int64_t>(Clock_GetTimeZone());
}

double CalcTime(double T, double latitude, double longitude, int rise, double startUT)
{
  double ut = startUT;
  for (int i = 0; i < kIterations; ++i) {
    const double L = Wrap(280.46 + 35999.7856376 * T, 360.0);
    const double g = Wrap(357.528 + 35998.0653572 * T, 360.0);
    const double gr = radian(g);
    const double lambda = radian(L + 1.915 * std::sin(gr) + 0.02 * std::sin(2 * gr));
    const double epsilon = radian(23.439 - 0.0146096 * T);
    const double y = std::pow(std::tan(epsilon / 2), 2);
    const double alpha = lambda - y * std::sin(2 * lambda) + 0.5 * y * y * std::sin(4 * lambda);
    const double E = L - degree(alpha);
    const double delta = std::asin(std::sin(epsilon) * std::sin(lambda));
    const double phi = radian(latitude);
    const double h0 =
        radian(-(0.2666 / (1.00014 - 0.01671 * std::cos(gr) - 0.00014 * std::cos(2 * gr)) + 0.5666666666666667));
    const double cosH = std::sin(h0) / (std::cos(delta) * std::cos(phi)) - std::tan(delta) * std::tan(phi);
    double H = 0.0;
    if (cosH >= 1.0) return 0.0;
    if (cosH <= -1.0)
      H = 180.0;
    else
      H = degree(std::acos(cosH));
    if (H == 0.0) return 0.0;
    if (H == 180.0) return kNever;
    ut = 12.0 - (E + longitude + (rise ? H : -H)) / 15.0;
    const double d = ut - startUT;
    T += d / kCenturyHours;
    if (std::fabs(d) < kTolerance) break;
    startUT = ut;
  }
  return ut;
}

int RiseSet(int64_t year, int month, int day, double latitude, double longitude, double* hours, int rise,
            double zoneHours)
{
  const double startUT = 12.0 - longitude / 15.0;
  const double T =
      (static_cast<double>(AbsTime(year, month, day, static_cast<int>(RealConvert_ToInt64(startUT)), 0)) - kEpoch) /
      kCenturySeconds;
  double t = CalcTime(T, latitude, longitude, rise, startUT);
  if (t == 0.0) return 2;
  if (t != kNever && t != -kNever) {
    const double u = zoneHours + t;
    if (u > 24.0) {
      t = CalcTime(T - kOneDay, latitude, longitude, rise, startUT);
      if (t == 0.0) return 2;
      if (t == kNever || t == -kNever) return 1;
      if (zoneHours + t < 24.0) return rise ? 1 : 2;
    } else if (u < 0.0) {
      t = CalcTime(T + kOneDay, latitude, longitude, rise, startUT);
      if (zoneHours + t > 0.0) return rise ? 1 : 2;
    }
    *hours = Wrap(zoneHours + t, 24.0);
    return 0;
  }
  t = CalcTime(T - kOneDay, latitude, longitude, rise, startUT);
  if (t == 0.0) return 2;
  if (t == kNever) return 1;
  if (zoneHours + t < 24.0) return 1;
  *hours = zoneHours + t - 24.0;
  return 0;
}

namespace {

// sunTime's answer from RiseSet's.
int ToClock(int result, double hours, int* hour, int* minute, int* second)
{
  if (result != 0) {
    *hour = *minute = *second = 0;
    return result == 1 ? 2 : 1;
  }
  const int64_t s = RealConvert_ToInt64(hours * 3600.0);
  *hour = static_cast<int>(s / 3600);
  *minute = static_cast<int>((s - 3600 * *hour) / 60);
  *second = static_cast<int>(s % 60);
  if (*hour == 24) *hour = 0;
  return 0;
}

}  // namespace

int sunTime(int64_t year, int month, int day, double latitude, double longitude, int rise, int* hour, int* minute,
            int* second)
{
  double hours = 0.0;
  const int result = RiseSet(year, month, day, latitude, longitude, &hours, rise, 0.0);
  return ToClock(result, hours, hour, minute, second);
}

namespace {

// The event's UT hour on the UTC date of time, as riseSet(day number, rise, &hours) gives
// RiseSet's answer. A date without the event while the day before has it in its last hour and
// the day after in its first is no polar date: the event moved across midnight, and the one
// just before it counts, at 0 h.
template <typename RiseSetOf>
int EventHour(RiseSetOf& riseSet, double time, int rise, double* hours)
{
  const int result = riseSet(Clock_DayNumber(time), rise, hours);
  if (result == 0) return 0;
  double before = 0.0, after = 0.0;
  if (riseSet(Clock_DayNumber(time - 86400.0), rise, &before) != 0 || before < 23.0) return result;
  if (riseSet(Clock_DayNumber(time + 86400.0), rise, &after) != 0 || after > 1.0) return result;
  *hours = 0.0;
  return 0;
}

template <typename RiseSetOf>
int NightPeriod(RiseSetOf& riseSet, double time)
{
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  Clock_PrintDate(time, &year, &month, &day, &hour, &minute, &second);
  double sunrise = 0.0, sunset = 0.0;
  for (const int rise : {1, 0}) {
    const int result = EventHour(riseSet, time, rise, rise ? &sunrise : &sunset);
    if (result == 1) return 0;
    if (result == 2) return 1;
  }
  const double now = hour + minute / 60.0 + second / 3600.0;
  if (sunrise < sunset) return sunrise > now || sunset <= now ? 1 : 0;
  if (sunset > now) return 0;
  return sunrise > now ? 1 : 0;
}

int RiseSetOfDay(int64_t dayNumber, double latitude, double longitude, int rise, double* hours)
{
  int64_t year = 0;
  int month = 0, day = 0;
  Clock_DayDate(dayNumber, &year, &month, &day);
  return RiseSet(year, month, day, latitude, longitude, hours, rise, 0.0);
}

bool SameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

int isNightPeriod(double time, double latitude, double longitude)
{
  auto direct = [latitude, longitude](int64_t dayNumber, int rise, double* hours) {
    return RiseSetOfDay(dayNumber, latitude, longitude, rise, hours);
  };
  return NightPeriod(direct, time);
}

void SunDays_Place(SunDays* days, double latitude, double longitude)
{
  const uint32_t zone = CivilTime_ZoneGeneration();
  if (days->placed && SameBits(days->latitude, latitude) && SameBits(days->longitude, longitude) && days->zone == zone)
    return;
  *days = SunDays{};
  days->placed = 1;
  days->latitude = latitude;
  days->longitude = longitude;
  days->zone = zone;
}

int SunDays_RiseSet(SunDays* days, int64_t dayNumber, int rise, double* hours)
{
  SunDays::Day& slot = days->days[static_cast<uint64_t>(dayNumber) % SunDays_SLOTS];
  if (slot.dayNumber != dayNumber) slot = {dayNumber, 0, {}, {}};
  const int event = rise ? 1 : 0;
  const auto bit = static_cast<uint8_t>(1u << event);
  if (!(slot.known & bit)) {
    slot.result[event] =
        static_cast<int8_t>(RiseSetOfDay(dayNumber, days->latitude, days->longitude, rise, &slot.hours[event]));
    slot.known |= bit;
  }
  *hours = slot.hours[event];
  return slot.result[event];
}

int SunDays_sunTime(SunDays* days, int64_t dayNumber, int rise, int* hour, int* minute, int* second)
{
  double hours = 0.0;
  const int result = SunDays_RiseSet(days, dayNumber, rise, &hours);
  return ToClock(result, hours, hour, minute, second);
}

int SunDays_isNightPeriod(SunDays* days, double time)
{
  auto kept = [days](int64_t dayNumber, int rise, double* hours) {
    return SunDays_RiseSet(days, dayNumber, rise, hours);
  };
  return NightPeriod(kept, time);
}
