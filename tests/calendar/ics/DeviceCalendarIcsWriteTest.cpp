// The booking-event writer: exact text, refusals, escaping, folding at 75 octets without
// splitting a character or an escape, the buffer bound, and the text read back.
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

#include "LocalZone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kStamp = 1705312800000;  // 2024-01-15T10:00:00Z
constexpr int64_t kStart = 1705737600000;  // 2024-01-20T08:00:00Z
constexpr int64_t kEnd = 1705744800000;    // 2024-01-20T10:00:00Z
const DeviceCalendarIcsProperty kBasId[] = {{"X-VORN-BAS-ID", "17"}};

DeviceCalendarIcsEvent Booking(const char* summary = "Room A, floor 2; east")
{
  return {"bas-1", kStamp, kStart, kEnd, summary, 21, 1, kBasId, 1};
}

std::string Write(const DeviceCalendarIcsEvent& event, int* result, size_t capacity = 8193)
{
  std::vector<char> buffer(capacity + 1, 'x');
  size_t length = 99;
  *result = DeviceCalendarIcs_Write(&event, buffer.data(), capacity, &length);
  const std::string text(buffer.data());
  EXPECT_EQ(length, *result == 0 ? text.size() : 0u);
  return text;
}

// Every line of a written text, folds kept, without their CR LF.
std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(IcsWriteTest, BookingEventExactToTheByte)
{
  int result = 0;
  const std::string text = Write(Booking(), &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pask//VornCore DeviceCalendar//EN\r\nCALSCALE:GREGORIAN\r\n"
            "BEGIN:VEVENT\r\nUID:bas-1\r\nDTSTAMP:20240115T100000Z\r\nDTSTART:20240120T080000Z\r\n"
            "DTEND:20240120T100000Z\r\nSUMMARY:Room A\\, floor 2\\; east\r\nX-VORN-SOURCE:BAS\r\nX-VORN-HEAT:21\r\n"
            "X-VORN-BAS-ID:17\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

  DeviceCalendarIcsEvent plain{"u", 1999, 1000, 2999, nullptr, -3, 0, nullptr, 0};
  EXPECT_EQ(Write(plain, &result),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pask//VornCore DeviceCalendar//EN\r\nCALSCALE:GREGORIAN\r\n"
            "BEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:19700101T000001Z\r\nDTSTART:19700101T000001Z\r\n"
            "DTEND:19700101T000002Z\r\nX-VORN-HEAT:-3\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(IcsWriteTest, InvalidRecordsAreRefused)
{
  const DeviceCalendarIcsProperty lower[] = {{"X-vorn", "1"}};
  const DeviceCalendarIcsProperty longName[] = {
      {"X-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "1"}};
  const DeviceCalendarIcsProperty noValue[] = {{"X-A", nullptr}};
  const DeviceCalendarIcsProperty emptyName[] = {{"", "1"}};
  const std::string longUid(256, 'u');
  struct Case {
    const char* name;
    DeviceCalendarIcsEvent event;
  } cases[] = {
      {"start equal to end", {"u", kStamp, kStart, kStart, nullptr, 0, 0, nullptr, 0}},
      {"negative start", {"u", kStamp, -1000, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"end at the year 10000", {"u", kStamp, kStart, 253402300800000, nullptr, 0, 0, nullptr, 0}},
      {"stamp at the year 10000", {"u", 253402300800000, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"negative stamp", {"u", -1, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"lower-case property name", {"u", kStamp, kStart, kEnd, nullptr, 0, 0, lower, 1}},
      {"property name of 65 characters", {"u", kStamp, kStart, kEnd, nullptr, 0, 0, longName, 1}},
      {"empty property name", {"u", kStamp, kStart, kEnd, nullptr, 0, 0, emptyName, 1}},
      {"property value null", {"u", kStamp, kStart, kEnd, nullptr, 0, 0, noValue, 1}},
      {"properties null with a count", {"u", kStamp, kStart, kEnd, nullptr, 0, 0, nullptr, 1}},
      {"UID with a leading space", {" u", kStamp, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"UID with a trailing space", {"u ", kStamp, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"empty UID", {"", kStamp, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"UID with a tab", {"a\tb", kStamp, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"UID with DEL", {"a\x7F", kStamp, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"UID of 256 bytes", {longUid.c_str(), kStamp, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
      {"UID null", {nullptr, kStamp, kStart, kEnd, nullptr, 0, 0, nullptr, 0}},
  };
  for (const auto& c : cases) {
    int result = 0;
    EXPECT_EQ(Write(c.event, &result), "") << c.name;
    EXPECT_EQ(result, -1) << c.name;
  }
  const std::string name64(64, 'X'), uid255(255, 'u');
  const DeviceCalendarIcsProperty longestName[] = {{name64.c_str(), "1"}};
  DeviceCalendarIcsEvent edge{uid255.c_str(), 0, 0, 253402300799999, nullptr, 0, 0, longestName, 1};
  int result = 0;
  Write(edge, &result);
  EXPECT_EQ(result, 0);

  const DeviceCalendarIcsEvent booking = Booking();
  char buffer[16] = "old";
  size_t length = 7;
  EXPECT_EQ(DeviceCalendarIcs_Write(nullptr, buffer, sizeof buffer, &length), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(DeviceCalendarIcs_Write(&booking, nullptr, 100, &length), -1);
  EXPECT_EQ(DeviceCalendarIcs_Write(&booking, buffer, 0, &length), -1);
}

TEST(IcsWriteTest, BufferBound)
{
  int result = 0;
  const std::string full = Write(Booking(), &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(Write(Booking(), &result, full.size() + 1), full);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Write(Booking(), &result, full.size()), "");
  EXPECT_EQ(result, -2);
  EXPECT_EQ(Write(Booking(), &result, 1), "");
  EXPECT_EQ(result, -2);
}

TEST(IcsWriteTest, EscapingAndFolding)
{
  struct Case {
    const char* name;
    std::string summary;
    std::string lines;  // the SUMMARY content line as written, folds shown as CR LF space
  } cases[] = {
      {"100 letters", std::string(100, 'a'), "SUMMARY:" + std::string(67, 'a') + "\r\n " + std::string(33, 'a')},
      {"two-byte character at the fold", std::string(66, 'a') + "\xC3\xA9",
       "SUMMARY:" + std::string(66, 'a') + "\r\n \xC3\xA9"},
      {"four-byte character at the fold", std::string(64, 'a') + "\xF0\x9F\x94\xA5",
       "SUMMARY:" + std::string(64, 'a') + "\r\n \xF0\x9F\x94\xA5"},
      {"escape at the fold", std::string(66, 'a') + ",", "SUMMARY:" + std::string(66, 'a') + "\r\n \\,"},
      {"line breaks", "a\r\nb\nc\rd", "SUMMARY:a\\nb\\nc\\nd"},
      {"control bytes dropped, tab kept",
       "a\x01\tb\x7F"
       "c",
       "SUMMARY:a\tbc"},
  };
  for (const auto& c : cases) {
    DeviceCalendarIcsEvent event = Booking(c.summary.c_str());
    int result = 0;
    const std::string text = Write(event, &result);
    ASSERT_EQ(result, 0) << c.name;
    EXPECT_NE(text.find("\r\n" + c.lines + "\r\nX-VORN-SOURCE"), std::string::npos) << c.name << "\n" << text;
    for (const std::string& line : Lines(text))
      EXPECT_LE(line.size(), 75u) << c.name;
  }
  // A long property value folds over several lines.
  const std::string value(300, 'v');
  const DeviceCalendarIcsProperty property[] = {{"X-LONG", value.c_str()}};
  DeviceCalendarIcsEvent event{"u", kStamp, kStart, kEnd, nullptr, 0, 0, property, 1};
  int result = 0;
  const std::string text = Write(event, &result);
  ASSERT_EQ(result, 0);
  for (const std::string& line : Lines(text))
    EXPECT_LE(line.size(), 75u);
}

TEST(IcsWriteTest, WrittenTextReadsBack)
{
  vorn_test::LocalZone zone;
  const std::string summaries[] = {std::string(100, 'a'), "Room A, floor 2; east \\ west",
                                   std::string(60, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9 caf\xC3\xA9", "line\none"};
  for (const std::string& summary : summaries) {
    int result = 0;
    const std::string text = Write(Booking(summary.c_str()), &result);
    ASSERT_EQ(result, 0);
    DeviceCalendarEvent event{};
    ASSERT_EQ(DeviceCalendarIcs_Parse(&event, text.data(), text.size(), nullptr, nullptr), 0);
    EXPECT_STREQ(event.uid, "bas-1");
    EXPECT_EQ(event.start, kStart);
    EXPECT_EQ(event.end, kEnd);
    EXPECT_EQ(event.summary, summary);
    EXPECT_EQ(event.heat, 21);
    EXPECT_EQ(event.sourceBas, 1);
    EXPECT_EQ(event.flags, 0u);
  }
}

TEST(IcsWriteTest, FormatUtc)
{
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "19700101T000000Z"},
      {1705312800999, "20240115T100000Z"},
      {951782400000, "20000229T000000Z"},
      {2147483648000, "20380119T031408Z"},
      {253402300799999, "99991231T235959Z"},
  };
  for (const auto& c : cases) {
    char buffer[17];
    DeviceCalendarIcs_FormatUtc(c.ms, buffer);
    EXPECT_STREQ(buffer, c.text) << c.ms;
  }
}

}  // namespace
