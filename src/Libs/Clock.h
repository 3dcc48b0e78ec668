// Date and time helpers on doubles of seconds since 1970 (UTC) with their own calendar
// arithmetic: the UTC breakdown of a time and the device zone's standard offset in whole
// hours, cached at its first use.
#pragma once

#include <cstdint>

// The UTC date and clock time of a time: month 1..12, day 1..31, hour 0..23. Times beyond the
// 64-bit day count saturate; NaN reads as 0.
void Clock_PrintDate(double time, int64_t* year, int* month, int* day, int* hour, int* minute, int* second);
// The year and the day of the year (from 0) of a day number (days from 1970-01-01).
void Clock_Epoch2YearDay(int64_t dayNumber, int* dayOfYear, int64_t* year);
// The month 1..12 of a day of the year (from 0).
int Clock_MonthNum(int dayOfYear, int64_t year);
// mode 1: the day of the year (from 0) of a day of a month; any other mode: the month's length.
int Clock_NumDay(int month, int day, int64_t year, int mode);
// The device zone's standard offset in whole hours, negated (-1 one hour east of Greenwich),
// computed at the first call and kept for the life of the process; a half hour is lost.
int8_t Clock_GetTimeZone();
