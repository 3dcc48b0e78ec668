// Date and time helpers on doubles of seconds since 1970 (UTC) with their own calendar
// arithmetic: the UTC breakdown of a time and the device zone's standard offset in whole
// hours, cached at its first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The UTC date and clock time of a time: month 1..12, day 1..31, hour 0..23. Times beyond the
// 64-bit day count saturate; NaN reads as 0.
void Clock_PrintDate(double time, int64_t* year, int* month, int* day, int* hour, int* minute, int* second);
// The day number (days from 1970-01-01) of a time, as Clock_PrintDate takes it.
int64_t Clock_DayNumber(double time);
// The UTC date of a day number.
void Clock_DayDate(int64_t dayNumber, int64_t* year, int* month, int* day);
// The year and the day of the year (from 0) of a day number (days from 1970-01-01).
void Clock_Epoch2YearDay(int64_t dayNumber, int* dayOfYear, int64_t* year);
// The month 1..12 of a day of the year (from 0).
int Clock_MonthNum(int dayOfYear, int64_t year);
// mode 1: the day of the year (from 0) of a day of a month; any other mode: the month's length.
int Clock_NumDay(int month, int day, int64_t year, int mode);
// The device zone's standard offset in whole hours, negated (-1 one hour east of Greenwich),
// computed at the first call and kept for the life of the process; a half hour is lost.
int8_t Clock_GetTimeZone();

// ---- Formatting and names. Conversions of the format language (after '%'): % A a B b h D d
// e E G H I M S f j m n t p R T r U W w Y y v; any other letter gives "unknown <letter>".

// Formats time into at most size - 1 characters (NUL-terminated); zoneMode 0 UTC, otherwise
// local standard time by Clock_GetTimeZone, zoneMode 1 also with daylight saving under the
// United States rule. Gives the length written.
int Clock_Print(char* buffer, size_t size, double time, const char* format, int zoneMode);
// The same in the given zone (hours west of Greenwich), with daylight saving when dst is set.
int Clock_Print2(char* buffer, size_t size, double time, const char* format, int zoneHours, int dst);
// One conversion of the format language appended to out.
void Clock_FormatParse(std::string& out, char conversion, double time);
// 1 when time, less zoneHours hours, lies in daylight saving by the United States rule of 1987
// to 2006 (first Sunday of April 02:00 to last Sunday of October 01:00 standard time).
int Clock_IsDaylightSaving2(double time, int zoneHours);
// Processor time of the process.
double Clock_Clicks();
// An overridable clock: set non-zero stores *time as the override, zero removes it.
void Clock_SetSeconds(const double* time, int set);
double Clock_Seconds();
// United States zone names: 0 "UTC", 5 EST/EDT ... 9 YST/YDT; 0, or -1 with an empty text.
int Clock_PrintZone2(char* buffer, int zone, int dst);
// The reverse, also "GMT" and "Z" for 0; exact upper case; 0, or -1.
int Clock_ScanZone2(const char* text, int* zone, int* dst);
// 1..12 of "JAN".."DEC" or "JANUARY".."DECEMBER"; -1 otherwise.
int Clock_ScanMonth(const char* text);
// "January".."December" and "JAN".."DEC" for month 1..12 (an empty text otherwise); buffer
// holds at least 10 bytes.
void Clock_PrintMonth(int month, char* buffer);
void Clock_PrintMonth3(int month, char* buffer);
// 00:00 UTC of a date: 0; -1 and time 0 for a month or day out of range.
int Clock_ScanDate(double* time, int64_t year, int month, int day);
// A digit text YYYY, YYYYMM, YYYYMMDD, YYYYMMDDhh, YYYYMMDDhhmm or YYYYMMDDhhmmss: 0; any
// other text: 1 and time 0.
int Clock_ScanDateNumber(double* time, const char* text);
// Position of text in a null-terminated table (exact match) into *index and as the result, or -1.
int GetIndexFromStr(const char* text, const char* const* table, int* index);
