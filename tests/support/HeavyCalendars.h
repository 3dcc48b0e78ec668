// Calendars of 512 event files whose control state was once minutes of work: daily series
// started in 2020, with all-day daily series among them, and long yearly rules of every day
// from the year 100. Shared by the state test and the calendar service bench.
#pragma once

#include <cstdio>
#include <string>

namespace vorn_test {

struct HeavyCalendar {
  const char* name;
  int allDay;   // all-day daily series among the files
  bool yearly;  // every file a yearly rule of every day from the year 100
};

inline constexpr HeavyCalendar kHeavyCalendars[] = {
    {"512 daily series from 2020", 0, false},
    {"one all-day daily series among them", 1, false},
    {"16 all-day and 496 daily series", 16, false},
    {"512 yearly rules of every day from the year 100", 0, true},
};

// File i ("h<i>.ics", UID h<i>) of a heavy calendar.
inline std::string HeavyCalendarFile(const HeavyCalendar& c, int i)
{
  const std::string head = "BEGIN:VEVENT\r\nUID:h" + std::to_string(i) + "\r\n";
  const std::string tail = "SUMMARY:Series " + std::to_string(i) + "\r\nEND:VEVENT\r\n";
  char start[16];
  if (c.yearly) {
    // BYSETPOS of every position from both ends: about 3.3 KB of rule.
    std::string setpos;
    for (int p = 1; p <= 366; ++p)
      setpos += std::to_string(p) + ",";
    for (int p = 1; p <= 260; ++p)
      setpos += "-" + std::to_string(p) + (p < 260 ? "," : "");
    std::snprintf(start, sizeof start, "%02d%02d00", 6 + i % 12, i % 60);
    return head + "DTSTART:01000101T" + start +
           "\r\nDURATION:PT20M\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,"
           "21,22,23,24,25,26,27,28,29,30,31;BYSETPOS=" +
           setpos + "\r\n" + tail;
  }
  if (i < c.allDay)
    return head + "DTSTART;VALUE=DATE:20200101\r\nDTEND;VALUE=DATE:20200102\r\nRRULE:FREQ=DAILY\r\n" + tail;
  std::snprintf(start, sizeof start, "%02d%02d00", i * 7 % 24, i * 11 % 60);
  return head + "DTSTART:20200101T" + start + "\r\nDURATION:PT45M\r\nRRULE:FREQ=DAILY\r\n" + tail;
}

}  // namespace vorn_test
