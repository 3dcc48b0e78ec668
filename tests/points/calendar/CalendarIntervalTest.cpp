// Period lengths of metrics and reports in local time: parsing, names, boundaries, alignment
// and labels across both daylight-saving changes. The expected instants were computed with
// Python's time.mktime in the same zone.
#include "Libs/CalendarInterval/CalendarInterval.h"

#include "LocalZone.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr uint64_t kHour = 3600000;
// Local midnights and times in the zone.
constexpr uint64_t kSpringDay = 1743289200000;       // 2025-03-30 00:00 (CET, 23 hours long)
constexpr uint64_t kAfterSpringDay = 1743372000000;  // 2025-03-31 00:00 CEST
constexpr uint64_t kAutumnDay = 1761429600000;       // 2025-10-26 00:00 (CEST, 25 hours long)
constexpr uint64_t kAfterAutumnDay = 1761519600000;  // 2025-10-27 00:00 CET
constexpr uint64_t kSundayEvening = 1741543200000;   // 2025-03-09 19:00
constexpr uint64_t kMonday = 1740956400000;          // 2025-03-03 00:00
constexpr uint64_t kJanuary31 = 1738333800000;       // 2025-01-31 15:30
constexpr uint64_t kFebruary1 = 1738364400000;       // 2025-02-01 00:00
constexpr uint64_t kDecember31 = 1767221940000;      // 2025-12-31 23:59
constexpr uint64_t kNewYear2026 = 1767222000000;     // 2026-01-01 00:00
constexpr uint64_t kMarch5Noon = 1741172400000;      // 2025-03-05 12:00
constexpr uint64_t kMarch5 = 1741129200000;          // 2025-03-05 00:00
constexpr uint64_t kDecember30 = 1735513200000;      // 2024-12-30 00:00, ISO week 1 of 2025
constexpr uint64_t kMarch1 = 1740783600000;          // 2025-03-01 00:00
constexpr uint64_t kNewYear2025 = 1735686000000;     // 2025-01-01 00:00

constexpr CalendarInterval kFixed15{CalendarInterval_FIXED, 900000};
constexpr CalendarInterval kDaily{CalendarInterval_DAILY, 0};
constexpr CalendarInterval kWeekly{CalendarInterval_WEEKLY, 0};
constexpr CalendarInterval kMonthly{CalendarInterval_MONTHLY, 0};
constexpr CalendarInterval kYearly{CalendarInterval_YEARLY, 0};

struct JsonRelease {
  void operator()(json_t* value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;

class CalendarIntervalTest : public ::testing::Test {
protected:
  vorn_test::LocalZone zone_;
};

TEST_F(CalendarIntervalTest, ParseReadsMillisecondsAndTheFourNames)
{
  struct Case {
    const char* json;  // null: no value
    int result;
    uint32_t kind;
    uint64_t interval;
  } cases[] = {
      {nullptr, CalendarInterval_PARSED, CalendarInterval_FIXED, 0},
      {"900000", CalendarInterval_PARSED, CalendarInterval_FIXED, 900000},
      {"\"daily\"", CalendarInterval_PARSED, CalendarInterval_DAILY, 0},
      {"\"weekly\"", CalendarInterval_PARSED, CalendarInterval_WEEKLY, 0},
      {"\"monthly\"", CalendarInterval_PARSED, CalendarInterval_MONTHLY, 0},
      {"\"yearly\"", CalendarInterval_PARSED, CalendarInterval_YEARLY, 0},
      {"\"hourly\"", CalendarInterval_UNKNOWN_NAME, CalendarInterval_FIXED, 0},
      {"\"Daily\"", CalendarInterval_UNKNOWN_NAME, CalendarInterval_FIXED, 0},
      {"900000.0", CalendarInterval_BAD_TYPE, CalendarInterval_FIXED, 0},
      {"true", CalendarInterval_BAD_TYPE, CalendarInterval_FIXED, 0},
      {"null", CalendarInterval_BAD_TYPE, CalendarInterval_FIXED, 0},
      {"[1]", CalendarInterval_BAD_TYPE, CalendarInterval_FIXED, 0},
      {"{}", CalendarInterval_BAD_TYPE, CalendarInterval_FIXED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(none)");
    Json value(c.json ? json_loads(c.json, JSON_DECODE_ANY, nullptr) : nullptr);
    uint32_t kind = 99;
    uint64_t interval = 99;
    EXPECT_EQ(CalendarInterval_Parse(value.get(), &kind, &interval), c.result);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(interval, c.interval);
  }
  uint32_t kind = 0;
  EXPECT_EQ(CalendarInterval_Parse(nullptr, &kind, nullptr), CalendarInterval_NO_OUT);
}

TEST_F(CalendarIntervalTest, AnUnknownNameIsLogged)
{
  vorn_test::LogCapture log;
  Json value(json_string("hourly"));
  uint32_t kind = 0;
  uint64_t interval = 0;
  EXPECT_EQ(CalendarInterval_Parse(value.get(), &kind, &interval), CalendarInterval_UNKNOWN_NAME);
  EXPECT_EQ(log.count("CalendarInterval_Parse: Unknown interval string 'hourly'"), 1);
}

TEST_F(CalendarIntervalTest, TypeNames)
{
  EXPECT_STREQ(CalendarInterval_TypeName(0), "fixed");
  EXPECT_STREQ(CalendarInterval_TypeName(1), "daily");
  EXPECT_STREQ(CalendarInterval_TypeName(2), "weekly");
  EXPECT_STREQ(CalendarInterval_TypeName(3), "monthly");
  EXPECT_STREQ(CalendarInterval_TypeName(4), "yearly");
  EXPECT_STREQ(CalendarInterval_TypeName(7), "unknown");
}

TEST_F(CalendarIntervalTest, NextBoundary)
{
  struct Case {
    const char* what;
    CalendarInterval interval;
    uint64_t t;
    uint64_t next;
  } cases[] = {
      {"fixed keeps milliseconds", kFixed15, kMarch5Noon + 750, kMarch5Noon + 750 + 900000},
      {"fixed 0", {CalendarInterval_FIXED, 0}, kMarch5Noon, kMarch5Noon},
      {"unknown kind is fixed", {9, 5}, kMarch5Noon, kMarch5Noon + 5},
      {"daily across spring: 23 hours", kDaily, kSpringDay, kSpringDay + 23 * kHour},
      {"daily across autumn: 25 hours", kDaily, kAutumnDay, kAutumnDay + 25 * kHour},
      {"daily drops milliseconds", kDaily, kMarch5Noon + 750, kMarch5 + 24 * kHour},
      {"weekly is seven days on", kWeekly, kMonday, kMonday + 7 * 24 * kHour},
      {"weekly across spring", kWeekly, kSpringDay - 6 * 24 * kHour, kAfterSpringDay},
      {"monthly from 31 January", kMonthly, kJanuary31, kFebruary1},
      {"yearly from New Year's Eve", kYearly, kDecember31, kNewYear2026},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CalendarInterval_NextBoundary(c.interval, c.t), c.next);
  }
  EXPECT_EQ(kAfterSpringDay - kSpringDay, 23 * kHour);
  EXPECT_EQ(kAfterAutumnDay - kAutumnDay, 25 * kHour);
}

TEST_F(CalendarIntervalTest, AlignStart)
{
  struct Case {
    const char* what;
    CalendarInterval interval;
    uint64_t t;
    uint64_t start;
  } cases[] = {
      {"fixed on the epoch grid", kFixed15, kMarch5Noon + 14 * 60000 + 750, kMarch5Noon},
      {"fixed day aligns to UTC midnight",
       {CalendarInterval_FIXED, 24 * kHour},
       kMarch5Noon,
       kMarch5Noon / (24 * kHour) * (24 * kHour)},
      {"fixed 0 unchanged", {CalendarInterval_FIXED, 0}, kMarch5Noon + 1, kMarch5Noon + 1},
      {"unknown kind unchanged", {9, 900000}, kMarch5Noon + 1, kMarch5Noon + 1},
      {"daily drops milliseconds", kDaily, kMarch5Noon + 750, kMarch5},
      {"daily in the 25-hour day", kDaily, kAutumnDay + 24 * kHour + 30 * 60000, kAutumnDay},
      {"daily in the 23-hour day", kDaily, kSpringDay + 22 * kHour, kSpringDay},
      {"weekly from Sunday evening", kWeekly, kSundayEvening, kMonday},
      {"weekly on Monday midnight", kWeekly, kMonday, kMonday},
      {"weekly across spring", kWeekly, kAfterSpringDay - 1, kSpringDay - 6 * 24 * kHour},
      {"monthly", kMonthly, kMarch5Noon, kMarch1},
      {"yearly", kYearly, kMarch5Noon, kNewYear2025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CalendarInterval_AlignStart(c.interval, c.t), c.start);
  }
}

TEST_F(CalendarIntervalTest, Labels)
{
  struct Case {
    CalendarInterval interval;
    uint64_t t;
    const char* label;
  } cases[] = {
      {kDaily, kMarch5, "5 March 2025"},           {kDaily, kAutumnDay, "26 October 2025"},
      {kWeekly, kDecember30, "Week 01 2025"},      {kWeekly, kMonday, "Week 10 2025"},
      {kMonthly, kMarch1, "March 2025"},           {kYearly, kNewYear2025, "2025"},
      {kFixed15, kMarch5Noon, "2025-03-05 12:00"}, {{9, 0}, kMarch5Noon, "2025-03-05 12:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char buffer[48];
    std::memset(buffer, 'x', sizeof(buffer));
    CalendarInterval_Label(c.interval, c.t, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, c.label);
  }
}

TEST_F(CalendarIntervalTest, ALabelIsCutToTheBuffer)
{
  struct Case {
    CalendarInterval interval;
    int size;
    const char* label;
  } cases[] = {
      {kMonthly, 6, "March"},
      {kDaily, 4, "5 "},  // cut first, then the padding space goes
      {kDaily, 3, "5"},
      {kDaily, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    CalendarInterval_Label(c.interval, c.interval.kind == CalendarInterval_DAILY ? kMarch5 : kMarch1, buffer, c.size);
    EXPECT_STREQ(buffer, c.label);
    EXPECT_EQ(buffer[c.size - 1], '\0');
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer";
  }
  char untouched[4] = "abc";
  CalendarInterval_Label(kDaily, kMarch5, untouched, 0);
  EXPECT_STREQ(untouched, "abc");
  CalendarInterval_Label(kDaily, kMarch5, nullptr, 4);
}

}  // namespace
