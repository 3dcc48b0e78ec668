// Device calendars beside libical on the same input: reading an event file of 8 KB, and
// expanding four rules over a 400-day window (a daily rule from 1970, a yearly rule with
// BYMONTH and BYMONTHDAY, a monthly rule with BYDAY and BYSETPOS, and a daily rule with 64
// EXDATEs, which libical expands through its component walk since its iterator knows no
// exclusions); then the cost of one wall-time conversion in the default zone.
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

#include "../tests/calendar/oracles/IcalOracle.h"
#include "core/VornCore.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr const char* kWindowStart = "20240101T000000";
constexpr const char* kWindowEnd = "20250204T000000";  // 400 days later

void ApplyZone()
{
  setenv("TZ", VornCore_DEFAULT_TZ, 1);
  tzset();
}

std::string Exdates()
{
  std::string out;
  for (int i = 0; i < 64; ++i) {
    char item[32];
    const int64_t day = DeviceCalendarRRule_UtcInstant(2024, 0, 3 + 5 * i, 7, 30, 0);
    DeviceCalendarIcs_FormatUtc(day, item);
    out += (i % 8 ? "," : (i ? "\r\nEXDATE:" : "EXDATE:")) + std::string(item, 15);
  }
  return out + "\r\n";
}

// An event file just under 8192 bytes: a recurring event with exclusions, attendees, a long
// folded description and an alarm.
std::string EightKilobytes()
{
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Calendar//EN\r\nBEGIN:VEVENT\r\nUID:bench-8k@vorn\r\n"
      "DTSTAMP:20240101T000000Z\r\nDTSTART:20240101T073000\r\nDTEND:20240101T093000\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;UNTIL=20261231T235959Z\r\nSUMMARY:Heating\\, ground floor\\; east wing\r\n"
      "X-VORN-HEAT:21.5\r\n" +
      Exdates();
  for (int i = 0; i < 20; ++i)
    text += "ATTENDEE;CN=Person " + std::to_string(i) + ";ROLE=REQ-PARTICIPANT:mailto:person" + std::to_string(i) +
            "@example.org\r\n";
  text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\nDESCRIPTION:";
  const std::string tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  for (int column = 12; text.size() + tail.size() + 4 < 8192; ++column) {
    if (column == 75) {
      text += "\r\n ";
      column = 1;
    }
    text += static_cast<char>('a' + column % 26);
  }
  return text + tail;
}

void BM_ReadEvent8K(benchmark::State& state)
{
  ApplyZone();
  const std::string text = EightKilobytes();
  DeviceCalendarEvent event;
  for (auto _ : state)
    benchmark::DoNotOptimize(DeviceCalendarIcs_Parse(&event, text.data(), text.size(), nullptr, nullptr));
  if (DeviceCalendarIcs_Parse(&event, text.data(), text.size(), nullptr, nullptr) != 0 || event.exdateCount != 64)
    state.SkipWithError("the file does not read");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEvent8K);

void BM_ReadEvent8K_libical(benchmark::State& state)
{
  ApplyZone();
  const std::string text = EightKilobytes();
  for (auto _ : state) {
    icalcomponent* root = icalparser_parse_string(text.c_str());
    benchmark::DoNotOptimize(root);
    icalcomponent_free(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEvent8K_libical);

struct Rule {
  const char* dtstart;
  const char* rule;
};
constexpr Rule kRules[] = {
    {"19700101T070000", "FREQ=DAILY"},
    {"20200101T070000", "FREQ=YEARLY;BYMONTH=1,3,5,7,9,11;BYMONTHDAY=1,15,-1"},
    {"20200101T070000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1,1"},
    {"20240101T073000", "FREQ=DAILY"},  // with 64 EXDATEs
};
constexpr const char* kRuleNames[] = {"daily_from_1970", "yearly_bymonth_bymonthday", "monthly_byday_bysetpos",
                                      "daily_64_exdates"};

std::string RuleEvent(int which)
{
  return std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:r\r\nDTSTART:") + kRules[which].dtstart +
         "\r\nDURATION:PT1H\r\nRRULE:" + kRules[which].rule + "\r\n" + (which == 3 ? Exdates() : "") +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

int Count(void* user, const DeviceCalendarOccurrence*)
{
  ++*static_cast<int64_t*>(user);
  return 0;
}

void BM_Expand400Days(benchmark::State& state)
{
  ApplyZone();
  const int which = static_cast<int>(state.range(0));
  const std::string text = RuleEvent(which);
  DeviceCalendarEvent event;
  DeviceCalendarIcs_Parse(&event, text.data(), text.size(), nullptr, nullptr);
  const int64_t from = DeviceCalendarRRule_LocalInstant(2024, 0, 1, 0, 0, 0);
  const int64_t to = DeviceCalendarRRule_LocalInstant(2024, 0, 401, 0, 0, 0);
  int64_t occurrences = 0;
  for (auto _ : state) {
    occurrences = 0;
    DeviceCalendarRRule_Expand(&event, nullptr, 0, from, to, Count, &occurrences);
  }
  state.SetLabel(kRuleNames[which]);
  state.counters["occurrences"] = static_cast<double>(occurrences);
}
BENCHMARK(BM_Expand400Days)->DenseRange(0, 3);

void CountIcal(icalcomponent*, icaltime_span*, void* user) { ++*static_cast<int64_t*>(user); }

void BM_Expand400Days_libical(benchmark::State& state)
{
  ApplyZone();
  const int which = static_cast<int>(state.range(0));
  const icaltimetype start = icaltime_from_string(kWindowStart), end = icaltime_from_string(kWindowEnd);
  int64_t occurrences = 0;
  if (which == 3) {
    icalcomponent* root = icalparser_parse_string(RuleEvent(which).c_str());
    icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
    for (auto _ : state) {
      occurrences = 0;
      icalcomponent_foreach_recurrence(event, start, end, CountIcal, &occurrences);
    }
    icalcomponent_free(root);
  } else {
    const icalrecurrencetype rule = icalrecurrencetype_from_string(kRules[which].rule);
    const icaltimetype dtstart = icaltime_from_string(kRules[which].dtstart);
    for (auto _ : state) {
      occurrences = 0;
      icalrecur_iterator* it = icalrecur_iterator_new(rule, dtstart);
      for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
        if (icaltime_compare(t, end) >= 0) break;
        if (icaltime_compare(t, start) >= 0) ++occurrences;
      }
      icalrecur_iterator_free(it);
    }
  }
  state.SetLabel(kRuleNames[which]);
  state.counters["occurrences"] = static_cast<double>(occurrences);
}
BENCHMARK(BM_Expand400Days_libical)->DenseRange(0, 3);

void BM_WallTimeConversion(benchmark::State& state)
{
  ApplyZone();
  int64_t day = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(DeviceCalendarRRule_LocalInstant(2024, 0, 1 + (day++ % 730), 7, 30, 0));
}
BENCHMARK(BM_WallTimeConversion);

}  // namespace

BENCHMARK_MAIN();
