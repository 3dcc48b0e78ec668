// The event reader: result codes, flags and fields from small files, in the device zone
// "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00". Expected instants were computed with
// Python's zoneinfo for Europe/Berlin.
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/WAllocator.h"

#include "LocalZone.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 86400000;
constexpr int64_t kJan15Utc10 = 1705312800000;        // 2024-01-15T10:00:00Z
constexpr int64_t kJan15Midnight = 1705273200000;     // 2024-01-15 00:00 local
constexpr int64_t kMar31Midnight = 1711839600000;     // 2024-03-31 00:00 CET, spring change day
constexpr int64_t kApr1Midnight = 1711922400000;      // 2024-04-01 00:00 CEST
constexpr int64_t kAutumnFirst0230 = 1729989000000;   // 2024-10-27 02:30 CEST (00:30Z)
constexpr int64_t kAutumnSecond0230 = 1729992600000;  // 2024-10-27 02:30 CET (01:30Z)
constexpr const char* kRegion = "Europe/Berlin";

// One VEVENT with the given property lines (CR LF each) inside a calendar.
std::string Event(const std::string& lines)
{
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class IcsReadTest : public ::testing::Test {
protected:
  int Parse(const std::string& text, const char* fallback = "key", const char* region = kRegion)
  {
    return DeviceCalendarIcs_Parse(&event_, text.data(), text.size(), fallback, region);
  }
  vorn_test::LocalZone zone_;
  DeviceCalendarEvent event_{};
};

TEST_F(IcsReadTest, ResultCodes)
{
  const std::string start = "DTSTART:20240115T100000Z\r\n";
  struct Case {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"last line without a break", "BEGIN:VEVENT\r\nUID:a\r\n" + start + "END:VEVENT", 0},
      {"cut before END:VEVENT", "BEGIN:VEVENT\r\nUID:a\r\n" + start, -4},
      {"no BEGIN:VEVENT", "BEGIN:VCALENDAR\r\nUID:a\r\n" + start + "END:VEVENT\r\n", -4},
      {"empty text", "", -4},
      {"lower-case component lines", "begin:vevent\nUID:a\n" + start + "end:vevent\n", 0},
      {"long s in DTSTART", Event("UID:a\r\nDT\xC5\xBFTART:20240115T100000Z\r\n"), 0},
      {"dotless i does not make DTSTART of another letter", Event("UID:a\r\nD\xC4\xB1START:20240115T100000Z\r\n"), -5},
      {"no-break space after BEGIN:VEVENT", "BEGIN:VEVENT\xC2\xA0\r\nUID:a\r\n" + start + "END:VEVENT\r\n", 0},
      {"DTSTART missing", Event("UID:a\r\n"), -5},
      {"lower-case z", Event("DTSTART:20240115T100000z\r\n"), -5},
      {"six-digit date", Event("DTSTART:240115\r\n"), -5},
      {"fractional seconds", Event("DTSTART:20240115T100000.5Z\r\n"), -5},
      {"UTC offset in the value", Event("DTSTART:20240115T100000+0100\r\n"), -5},
      {"UID of 256 bytes", Event("UID:" + std::string(256, 'u') + "\r\n" + start), -6},
      {"UID with a NUL byte", Event(std::string("UID:a\0b\r\n", 9) + start), -6},
      {"fallback of 256 bytes", Event(start), -6},
  };
  const std::string longFallback(256, 'f');
  for (const auto& c : cases) {
    const char* fallback = std::string(c.name) == "fallback of 256 bytes" ? longFallback.c_str() : "key";
    EXPECT_EQ(Parse(c.text, fallback), c.result) << c.name;
    if (c.result != 0) {
      EXPECT_EQ(event_.start, 0) << c.name;
      EXPECT_EQ(event_.uid[0], '\0') << c.name;
    }
  }
}

TEST_F(IcsReadTest, ArgumentsLengthAndMemory)
{
  const std::string text = Event("UID:a\r\nDTSTART:20240115T100000Z\r\n");
  EXPECT_EQ(DeviceCalendarIcs_Parse(nullptr, text.data(), text.size(), nullptr, nullptr), -1);
  EXPECT_EQ(DeviceCalendarIcs_Parse(&event_, nullptr, 0, nullptr, nullptr), -1);
  std::string big = text + std::string(8192 - text.size(), '\n');
  EXPECT_EQ(Parse(big), 0);
  big += '\n';
  EXPECT_EQ(Parse(big), -2);

  g_WAllocator_FailHook = [](size_t) { return true; };
  const int result = Parse(text);
  g_WAllocator_FailHook = nullptr;
  EXPECT_EQ(result, -3);
  EXPECT_EQ(event_.start, 0);
}

TEST_F(IcsReadTest, StartEndAndZones)
{
  struct Case {
    const char* name;
    std::string lines;
    int64_t start;
    int64_t end;
    uint8_t allDay;
    int32_t startZone;
    uint32_t flags;
  } cases[] = {
      {"UTC with default hour", "DTSTART:20240115T100000Z\r\n", kJan15Utc10, kJan15Utc10 + kHour, 0, 1, 0},
      {"date without VALUE=DATE", "DTSTART:20240115\r\n", kJan15Midnight, kJan15Midnight + kHour, 0, 0, 0},
      {"VALUE=DATE", "DTSTART;VALUE=DATE:20240115\r\n", kJan15Midnight, kJan15Midnight + kDay, 1, 2, 0},
      {"VALUE=DATE-TIME is no date", "DTSTART;VALUE=DATE-TIME:20240115T100000Z\r\n", kJan15Utc10, kJan15Utc10 + kHour,
       0, 1, 0},
      {"VALUE=DATE with a time", "DTSTART;VALUE=DATE:20240115T100000\r\n", kJan15Midnight, kJan15Midnight + kDay, 1, 2,
       0},
      {"two-digit year", "DTSTART:00990115T100000Z\r\n", 916394400000, 916394400000 + kHour, 0, 1, 0},
      {"day 32 carries over", "DTSTART:20231232T100000Z\r\nDTEND:20240115T110000Z\r\n", 1704103200000,
       kJan15Utc10 + kHour, 0, 1, 0},
      {"all-day P1D over the spring change", "DTSTART;VALUE=DATE:20240331\r\nDURATION:P1D\r\n", kMar31Midnight,
       kApr1Midnight, 1, 2, 0},
      {"all-day PT24H counts as a day", "DTSTART;VALUE=DATE:20240331\r\nDURATION:PT24H\r\n", kMar31Midnight,
       kApr1Midnight, 1, 2, 0},
      {"timed P1D over the spring change", "DTSTART:20240331T000000\r\nDURATION:P1D\r\n", kMar31Midnight,
       kMar31Midnight + 24 * kHour, 0, 0, 0},
      {"weeks, days and time", "DTSTART:20240115T100000Z\r\nDURATION:+p1w1dT1h2m3s\r\n", kJan15Utc10,
       kJan15Utc10 + 8 * kDay + kHour + 123000, 0, 1, 0},
      {"T without a unit after a unit", "DTSTART:20240115T100000Z\r\nDURATION:P1DT\r\n", kJan15Utc10,
       kJan15Utc10 + kDay, 0, 1, 0},
      {"negative DURATION", "DTSTART:20240115T100000Z\r\nDURATION:-PT2H\r\n", kJan15Utc10, kJan15Utc10 + kHour, 0, 1,
       0},
      {"DURATION without a number", "DTSTART:20240115T100000Z\r\nDURATION:PT\r\n", kJan15Utc10, kJan15Utc10 + kHour, 0,
       1, 0},
      {"DTEND wins over DURATION", "DTSTART:20240115T100000Z\r\nDTEND:20240115T103000Z\r\nDURATION:PT5H\r\n",
       kJan15Utc10, kJan15Utc10 + kHour / 2, 0, 1, 0},
      {"unreadable DTEND falls to DURATION", "DTSTART:20240115T100000Z\r\nDTEND:bad\r\nDURATION:PT5H\r\n", kJan15Utc10,
       kJan15Utc10 + 5 * kHour, 0, 1, 0},
      {"DTEND before DTSTART", "DTSTART:20240115T100000Z\r\nDTEND:20240115T090000Z\r\n", kJan15Utc10,
       kJan15Utc10 + kHour, 0, 1, 0},
      {"DTEND equal to DTSTART", "DTSTART:20240115T100000Z\r\nDTEND:20240115T100000Z\r\n", kJan15Utc10, kJan15Utc10, 0,
       1, 0},
      {"huge DURATION clamps", "DTSTART:20240115T100000Z\r\nDURATION:P99999999999999D\r\n", kJan15Utc10,
       8640000000000000, 0, 1, 0},
      {"TZID of the region, repeated hour", "DTSTART;TZID=europe/berlin:20241027T023000\r\n", kAutumnSecond0230,
       kAutumnSecond0230 + kHour, 0, 3, 0},
      {"floating repeated hour", "DTSTART:20241027T023000\r\n", kAutumnFirst0230, kAutumnFirst0230 + kHour, 0, 0, 0},
      {"quoted TZID of the region", "DTSTART;TZID=\"Europe/Berlin\":20241027T023000\r\n", kAutumnSecond0230,
       kAutumnSecond0230 + kHour, 0, 3, 0},
      {"other TZID read as local", "DTSTART;TZID=America/New_York:20241027T023000\r\n", kAutumnFirst0230,
       kAutumnFirst0230 + kHour, 0, 4, 0x01},
      {"other TZID on DTEND", "DTSTART:20241027T023000\r\nDTEND;TZID=Asia/Tokyo:20241027T053000\r\n", kAutumnFirst0230,
       kAutumnFirst0230 + 4 * kHour, 0, 0, 0x01},
      {"TZID with a UTC value", "DTSTART;TZID=Asia/Tokyo:20240115T100000Z\r\n", kJan15Utc10, kJan15Utc10 + kHour, 0, 1,
       0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(Event("UID:a\r\n" + c.lines)), 0) << c.name;
    EXPECT_EQ(event_.start, c.start) << c.name;
    EXPECT_EQ(event_.end, c.end) << c.name;
    EXPECT_EQ(event_.allDay, c.allDay) << c.name;
    EXPECT_EQ(event_.startZone, c.startZone) << c.name;
    EXPECT_EQ(event_.flags, c.flags) << c.name;
  }
  // Without a region every TZID is foreign.
  ASSERT_EQ(Parse(Event("UID:a\r\nDTSTART;TZID=Europe/Berlin:20241027T023000\r\n"), "key", ""), 0);
  EXPECT_EQ(event_.start, kAutumnFirst0230);
  EXPECT_EQ(event_.startZone, 4);
  EXPECT_EQ(event_.flags, 0x01u);
  EXPECT_STREQ(event_.tzid, "Europe/Berlin");
}

TEST_F(IcsReadTest, LinesFoldsAndNesting)
{
  struct Case {
    const char* name;
    std::string lines;
    const char* summary;
    int64_t start;
  } cases[] = {
      {"fold inside a word", "SUMMARY:Hel\r\n lo\r\n", "Hello", kJan15Utc10},
      {"fold with a tab", "SUMMARY:Hel\r\n\tlo\r\n", "Hello", kJan15Utc10},
      {"fold keeps the second blank", "SUMMARY:Hel\r\n  lo\r\n", "Hel lo", kJan15Utc10},
      {"bare CR and LF line ends", "SUMMARY:a\rX-A:b\nSUMMARY:c\r\n", "c", kJan15Utc10},
      {"last SUMMARY wins, escapes", "SUMMARY:x\r\nSUMMARY:a\\,b\\;c\\\\d\\ne\\N\\q\\\r\n", "a,b;c\\d\ne\nq\\",
       kJan15Utc10},
      {"VALARM with its own DTSTART", "BEGIN:VALARM\r\nDTSTART:20300101T000000Z\r\nSUMMARY:alarm\r\nEND:VALARM\r\n", "",
       kJan15Utc10},
      {"END:VEVENT inside a nested component",
       "BEGIN:VALARM\r\nBEGIN:X\r\nEND:VEVENT\r\nSUMMARY:inner\r\nEND:VALARM\r\nSUMMARY:after\r\n", "after",
       kJan15Utc10},
      {"colon inside quotes", "SUMMARY;X-P=\"a:b\":text\r\n", "text", kJan15Utc10},
      {"line without colon read past", "SUMMARY\r\n", "", kJan15Utc10},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(Event("UID:a\r\nDTSTART:20240115T100000Z\r\n" + c.lines)), 0) << c.name;
    EXPECT_STREQ(event_.summary, c.summary) << c.name;
    EXPECT_EQ(event_.start, c.start) << c.name;
  }
  // A second VEVENT is read past.
  ASSERT_EQ(Parse(Event("UID:a\r\nDTSTART:20240115T100000Z\r\n") +
                  "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20300101T000000Z\r\nEND:VEVENT\r\n"),
            0);
  EXPECT_STREQ(event_.uid, "a");
}

TEST_F(IcsReadTest, TextFieldsAndTheirFlags)
{
  const std::string start = "DTSTART:20240115T100000Z\r\n";
  struct Case {
    const char* name;
    std::string lines;
    const char* uid;
    std::string summary;
    uint32_t flags;
  } cases[] = {
      {"no UID takes the fallback", start, "key", "", 0x80},
      {"empty UID takes the fallback", "UID:\r\n" + start, "key", "", 0x80},
      {"UID of 255 bytes", "UID:" + std::string(255, 'u') + "\r\n" + start, nullptr, "", 0},
      {"SUMMARY of 129 bytes", "UID:a\r\n" + start + "SUMMARY:" + std::string(129, 's') + "\r\n", "a",
       std::string(128, 's'), 0x08},
      {"SUMMARY of 128 bytes", "UID:a\r\n" + start + "SUMMARY:" + std::string(128, 's') + "\r\n", "a",
       std::string(128, 's'), 0},
      {"2-byte character across byte 128",
       "UID:a\r\n" + start + "SUMMARY:" + std::string(127, 's') + "\xC3\xA9" + "\r\n", "a", std::string(127, 's'),
       0x08},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(Event(c.lines)), 0) << c.name;
    if (c.uid) {
      EXPECT_STREQ(event_.uid, c.uid) << c.name;
    }
    EXPECT_EQ(event_.summary, c.summary) << c.name;
    EXPECT_EQ(event_.flags, c.flags) << c.name;
  }
  ASSERT_EQ(Parse(Event(start), nullptr), 0);
  EXPECT_STREQ(event_.uid, "");
  EXPECT_EQ(event_.flags, 0x80u);
}

TEST_F(IcsReadTest, HeatAndSource)
{
  struct Case {
    const char* lines;
    int32_t heat;
    int32_t sourceBas;
    uint32_t flags;
  } cases[] = {
      {"X-VORN-HEAT:2.5\r\n", 3, 0, 0},
      {"X-VORN-HEAT:-2.5\r\n", -3, 0, 0},
      {"X-VORN-HEAT:2.49\r\n", 2, 0, 0},
      {"X-VORN-HEAT: +21 \r\n", 21, 0, 0},
      {"X-VORN-HEAT:-1\r\n", -1, 0, 0},
      {"X-VORN-HEAT:1001\r\n", 1000, 0, 0x40},
      {"X-VORN-HEAT:-99999999999999999999999999\r\n", -1000, 0, 0x40},
      {"X-VORN-HEAT:999.5\r\n", 1000, 0, 0},
      {"X-VORN-HEAT:1000.5\r\n", 1000, 0, 0x40},
      {"X-VORN-HEAT:2a\r\n", 0, 0, 0x20},
      {"X-VORN-HEAT:2.\r\n", 0, 0, 0x20},
      {"X-VORN-HEAT:.5\r\n", 0, 0, 0x20},
      {"X-VORN-HEAT:\r\n", 0, 0, 0x20},
      {"X-VORN-SOURCE:bas\r\n", 0, 1, 0},
      {"X-VORN-SOURCE:BASE\r\n", 0, 0, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(Event(std::string("UID:a\r\nDTSTART:20240115T100000Z\r\n") + c.lines)), 0) << c.lines;
    EXPECT_EQ(event_.heat, c.heat) << c.lines;
    EXPECT_EQ(event_.sourceBas, c.sourceBas) << c.lines;
    EXPECT_EQ(event_.flags, c.flags) << c.lines;
  }
}

TEST_F(IcsReadTest, RulesOverridesAndExdates)
{
  const std::string head = "UID:a\r\nDTSTART:20240115T100000Z\r\n";
  ASSERT_EQ(Parse(Event(head + "RRULE:FREQ=DAILY;COUNT=3\r\n")), 0);
  EXPECT_EQ(event_.hasRule, 1);
  EXPECT_EQ(event_.ruleValid, 1);
  EXPECT_EQ(event_.rule.freq, 1);
  EXPECT_EQ(event_.rule.count, 3u);
  EXPECT_STREQ(event_.ruleText, "FREQ=DAILY;COUNT=3");
  EXPECT_EQ(event_.flags, 0u);

  ASSERT_EQ(Parse(Event(head + "RRULE:FREQ=HOURLY\r\n")), 0);
  EXPECT_EQ(event_.hasRule, 1);
  EXPECT_EQ(event_.ruleValid, 0);
  EXPECT_EQ(event_.rule.freq, 0);
  EXPECT_EQ(event_.flags, 0x02u);

  const std::string longRule = "FREQ=DAILY;" + std::string(300, ';');
  ASSERT_EQ(Parse(Event(head + "RRULE:" + longRule + "\r\n")), 0);
  EXPECT_EQ(event_.ruleValid, 1);
  EXPECT_EQ(std::string(event_.ruleText), longRule.substr(0, 255));
  EXPECT_EQ(event_.flags, 0x10u);

  ASSERT_EQ(Parse(Event(head + "RRULE:\r\n")), 0);
  EXPECT_EQ(event_.hasRule, 0);

  // An override never carries a rule; an unreadable RECURRENCE-ID makes a plain event.
  ASSERT_EQ(Parse(Event(head + "RRULE:FREQ=DAILY\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20240116T100000Z\r\n")), 0);
  EXPECT_EQ(event_.isOverride, 1);
  EXPECT_EQ(event_.recurrenceId, kJan15Utc10 + kDay);
  EXPECT_EQ(event_.hasRule, 0);
  ASSERT_EQ(Parse(Event(head + "RECURRENCE-ID:2024\r\n")), 0);
  EXPECT_EQ(event_.isOverride, 0);

  // 70 EXDATEs over three lines, written out of order: the 64 latest remain, ascending.
  std::string exdates = "EXDATE:";
  for (int i = 69; i >= 35; --i)
    exdates += "202401" + std::to_string(10 + i / 24) + "T" + (i % 24 < 10 ? "0" : "") + std::to_string(i % 24) +
               "0000Z" + (i > 35 ? "," : "\r\n");
  exdates += "EXDATE;VALUE=DATE-TIME:bad";
  for (int i = 0; i < 35; ++i)
    exdates +=
        ",202401" + std::to_string(10 + i / 24) + "T" + (i % 24 < 10 ? "0" : "") + std::to_string(i % 24) + "0000Z";
  exdates += "\r\n";
  ASSERT_EQ(Parse(Event(head + "RRULE:FREQ=HOURLY;INTERVAL=1\r\n" + exdates)), 0);
  EXPECT_EQ(event_.flags, 0x02u | 0x04u);
  ASSERT_EQ(event_.exdateCount, 64);
  const int64_t jan10 = 1704844800000;  // 2024-01-10T00:00:00Z
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(event_.exdates[i], jan10 + (i + 6) * kHour) << i;

  // Without a rule the exclusions are dropped, the cut flag too.
  ASSERT_EQ(Parse(Event(head + exdates)), 0);
  EXPECT_EQ(event_.exdateCount, 0);
  EXPECT_EQ(event_.flags, 0u);

  // A date EXDATE is local midnight; a foreign TZID flags.
  ASSERT_EQ(Parse(Event(
                head + "RRULE:FREQ=DAILY\r\nEXDATE;VALUE=DATE:20240115\r\nEXDATE;TZID=Asia/Tokyo:20240116T100000\r\n")),
            0);
  ASSERT_EQ(event_.exdateCount, 2);
  EXPECT_EQ(event_.exdates[0], kJan15Midnight);
  EXPECT_EQ(event_.exdates[1], kJan15Midnight + kDay + 10 * kHour);
  EXPECT_EQ(event_.flags, 0x01u);
}

}  // namespace
