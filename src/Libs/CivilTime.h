// Calendar conversions on signed 64-bit seconds since 1970-01-01T00:00:00Z.
//
// UTC is pure arithmetic on the proleptic Gregorian calendar. Local time is the process zone
// ("TZ") through the C library; where its time_t cannot hold an instant (32 bits, after
// 2038-01-19T03:14:07Z), the zone's rules of an equivalent year inside time_t's range apply
// (the same leap status and weekday of 1 January, so rules like "last Sunday of March" fall
// on the same dates) and the result is shifted back. With a 64-bit time_t the local
// conversions are the C library's own.
#pragma once

#include <cstdint>
#include <ctime>

struct CivilTime_Date {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Whether the year has 29 February.
bool CivilTime_IsLeap(int64_t year);
// Day number since 1970-01-01 of (year, month 1..12, day); a day out of range carries over.
int64_t CivilTime_DaysFromCivil(int64_t year, int64_t month, int64_t day);
// The date of a day number since 1970-01-01.
CivilTime_Date CivilTime_FromDays(int64_t days);
// Seconds of the fields read as UTC (tm_wday, tm_yday and tm_isdst ignored); every field
// out of range carries over.
int64_t CivilTime_FromUtc(const struct tm* tm);
// UTC fields of seconds, as gmtime_r: false (fields untouched) when the year does not fit.
bool CivilTime_Utc(int64_t seconds, struct tm* tm);
// Local fields of seconds, as localtime_r: false when the zone cannot convert it.
bool CivilTime_Local(int64_t seconds, struct tm* tm);
// Seconds of local fields, as mktime: fields out of range carry over, tm_isdst -1 lets the
// zone decide and *tm is normalised; -1 when the zone cannot convert them.
int64_t CivilTime_FromLocal(struct tm* tm);

// The process zone was applied (TZ set and tzset called): whoever keeps results of local
// conversions compares the generation and drops them when it moved.
void CivilTime_ZoneApplied();
uint32_t CivilTime_ZoneGeneration();
