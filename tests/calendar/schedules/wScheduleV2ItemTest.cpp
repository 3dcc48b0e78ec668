// Weekly schedule items: reading with its repairs, the exact written text, "once" and "week"
// evaluation with exclude ranges, excluded and moved occurrences on a driven wall clock in
// the default zone (across both daylight-saving changes), the state machine and the listing
// of occurrences.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "LocalZone.h"
#include "Peers.h"
#include "ScheduleTestSupport.h"
#include "TestSupport.h"

using schedule_test::Cet;
using schedule_test::ItemFrom;
using schedule_test::ReadResult;

namespace {

// A clean item's members; a case replaces or drops some of them.
const std::vector<std::pair<std::string, std::string>> kMembers{
    {"uuid", R"("11111111-2222-4333-8444-555555555555")"},
    {"title", R"("Office")"},
    {"description", R"("")"},
    {"startDate", R"("2026-03-02")"},
    {"endDate", R"("2026-12-31")"},
    {"holidays", R"("ignore")"},
    {"priority", "0"},
    {"outputs", R"(["Fan"])"},
    {"value", R"({"enabled":false,"value":0})"},
    {"excludes", R"({"range":[],"event":[]})"},
    {"repeat", R"({"type":"week","every":1,"days":["all"],"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[]})"},
};

// The clean item with member replaced by value (dropped when value is empty).
std::string With(const std::string& member = "", const std::string& value = "")
{
  std::string text = "{";
  for (const auto& [name, clean] : kMembers) {
    if (name == member && value.empty()) continue;
    if (text.size() > 1) text += ",";
    text += "\"" + name + "\":" + (name == member ? value : clean);
  }
  return text + "}";
}

// The text with its end date replaced.
std::string Ending(std::string text, const char* date)
{
  text.replace(text.find("2026-12-31"), 10, date);
  return text;
}

std::string Week(const std::string& inner) { return R"({"type":"week",)" + inner + "}"; }

std::string Written(const wScheduleV2Item* item)
{
  std::string text;
  wScheduleV2Item_Write(item, text);
  return text;
}

class ScheduleItem : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{1767225600000};
  vorn_test::LocalZone zone_;
  std::vector<wScheduleV2Item*> items_;

  void TearDown() override
  {
    for (wScheduleV2Item* item : items_)
      wScheduleV2Item_Dispose(item);
  }
  wScheduleV2Item* Item(const std::string& text)
  {
    wScheduleV2Item* item = nullptr;
    EXPECT_GE(ItemFrom(text.c_str(), &item), 0) << text;
    if (item) items_.push_back(item);
    return item;
  }
  static wScheduleV2Item_Result At(wScheduleV2Item* item, int64_t now)
  {
    wScheduleV2Item_Result result{};
    wScheduleV2Item_Process(item, now, &result);
    return result;
  }
};

TEST_F(ScheduleItem, ReadingRepairsWhatItMustAndRefusesWithoutAStartDate)
{
  struct Case {
    const char* title;
    std::string text;
    int rc;
  };
  const Case cases[] = {
      {"clean", With(), 0},
      {"invalid uuid gets a new one", With("uuid", R"("11111111-2222-4333-8444-55555555555")"), 1},
      {"uuid with trailing text", With("uuid", R"("11111111-2222-4333-8444-555555555555x")"), 1},
      {"no title", With("title"), 1},
      {"no description", With("description"), 1},
      {"no start date", With("startDate"), -2},
      {"unreadable start date", With("startDate", R"("2026/03/02")"), -2},
      {"start date of another length", With("startDate", R"("2026-3-2")"), -2},
      {"start date outside the calendar", With("startDate", R"("2026-13-45")"), -2},
      {"no end date is no repair", With("endDate"), 0},
      {"unknown holidays", With("holidays", R"("sometimes")"), 1},
      {"no holidays", With("holidays"), 1},
      {"no outputs", With("outputs"), 1},
      {"an output name of stray continuation bytes over the cap is none",
       With("outputs", "[\"Fan\",\"" + std::string(40, '\xB0') + "\"]"), 1},
      {"no priority", With("priority"), 1},
      {"value without enabled", With("value", R"({"value":3})"), 1},
      {"no excludes", With("excludes"), 1},
      {"exclude range missing its end", With("excludes", R"({"range":[{"start":"2026-04-01"}],"event":[]})"), 1},
      {"exclude event without start", With("excludes", R"({"range":[],"event":[{"move":"x"}]})"), 1},
      {"exclude event with a bad move",
       With("excludes", R"({"event":[{"start":"2026-03-03 08:00:00","move":"no","end":"2026-03-03 09:00:00"}]})"), 1},
      {"exclude event with a lone move is plain",
       With("excludes", R"({"event":[{"start":"2026-03-03 08:00:00","move":"2026-03-03 09:00:00"}]})"), 0},
      {"no repeat", With("repeat"), 1},
      {"repeat without type", With("repeat", "{}"), 1},
      {"unknown repeat type", With("repeat", R"({"type":"month"})"), 1},
      {"once", With("repeat", R"({"type":"once","time":{"start":"08:00:00","end":"17:00:00"}})"), 0},
      {"once without time", With("repeat", R"({"type":"once"})"), 0},
      {"every 0", With("repeat", Week(R"("every":0,"days":["mon"],"time":[],"range":[])")), 1},
      {"every 300", With("repeat", Week(R"("every":300,"days":["mon"],"time":[],"range":[])")), 1},
      {"every 255", With("repeat", Week(R"("every":255,"days":["mon"],"time":[],"range":[])")), 0},
      {"unknown day", With("repeat", Week(R"("every":1,"days":["mon","funday"],"time":[],"range":[])")), 1},
      {"empty day text", With("repeat", Week(R"("every":1,"days":["mon",""],"time":[],"range":[])")), 0},
      {"no days", With("repeat", Week(R"("every":1,"time":[],"range":[])")), 1},
      {"no time", With("repeat", Week(R"("every":1,"days":["mon"],"range":[])")), 1},
      {"bad window", With("repeat", Week(R"("every":1,"days":["mon"],"time":[{"start":"8"}],"range":[])")), 1},
      {"no range", With("repeat", Week(R"("every":1,"days":["mon"],"time":[])")), 1},
      {"okt is October",
       With("repeat", Week(R"("every":1,"days":["mon"],"time":[],"range":[{"start":"okt,1","end":"dec,24"}])")), 0},
      {"oct is no month",
       With("repeat", Week(R"("every":1,"days":["mon"],"time":[],"range":[{"start":"oct,1","end":"dec,24"}])")), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadResult(c.text.c_str()), c.rc) << c.title << ": " << c.text;
}

TEST_F(ScheduleItem, RepairsLeaveTheirDefaults)
{
  wScheduleV2Item* item = Item(With(
      "repeat",
      Week(
          R"("every":300,"days":["mon","fri","x"],"time":[{"start":"08:00:00","end":"10:00:00"},{"end":"12:00:00"}],"range":[{"start":"okt,3","end":"oct,4"},{"start":"jan,1","end":"mar,31"}])")));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->changed, 1);
  ASSERT_NE(item->week, nullptr);
  EXPECT_EQ(item->week->every, 1);
  EXPECT_EQ(item->week->days, 0x22);
  EXPECT_EQ(item->week->times.size(), 1u);
  ASSERT_EQ(item->week->ranges.size(), 1u);
  EXPECT_EQ(item->week->ranges[0], (std::array<uint8_t, 4>{1, 1, 3, 31}));

  wScheduleV2Item* bare = Item(R"({"uuid":"x","startDate":"2026-03-02 15:30:10"})");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->title, "No title");
  EXPECT_NE(std::string(bare->id.text), "x");
  EXPECT_TRUE(uuid_Validate(bare->id.text));
  EXPECT_EQ(bare->startDate.epoch, Cet(2026, 3, 2, 0, 0, 1));  // local midnight
  EXPECT_EQ(bare->endDate.epoch, 0);
  EXPECT_EQ(bare->repeatType, wScheduleV2Item_REPEAT_NONE);

  // Names are cut to 32 bytes, never inside a character; empty ones are left out.
  std::string wide;
  for (int i = 0; i < 20; ++i)
    wide += "\xC3\x85";  // Å
  wScheduleV2Item* named = Item(With("outputs", "[\"" + std::string(40, 'n') + "\",\"\",3,\"x" + wide + "\"]"));
  ASSERT_EQ(named->outputs.size(), 2u);
  EXPECT_EQ(std::string(named->outputs[0].name), std::string(32, 'n'));
  EXPECT_EQ(std::string(named->outputs[1].name), "x" + wide.substr(0, 30));

  wScheduleV2Item* odd = Item(With("repeat", R"({"type":"month"})"));
  EXPECT_EQ(odd->error, 1);
  wScheduleV2Item* badEvent = Item(
      With("excludes", R"({"event":[{"start":"2026-03-03 08:00:00","move":"no","end":"x"},{"start":"2026-03-04"}]})"));
  EXPECT_EQ(badEvent->error, 1);
  ASSERT_EQ(badEvent->excludeEvents.size(), 1u);
  EXPECT_EQ(badEvent->excludeEvents[0].move.epoch, 0);
}

TEST_F(ScheduleItem, WritesItsTextExactlyAndReadsItBack)
{
  const char* full =
      R"({"uuid":"11111111-2222-4333-8444-555555555555","title":"Office \"A\"\n","description":"d","external":true,)"
      R"("startDate":"2026-03-02","endDate":"2026-12-31","holidays":"exclude","priority":3,"outputs":["Fan","","Light"],)"
      R"("value":{"enabled":true,"value":21.5},"excludes":{"range":[{"start":"2026-04-01","end":"2026-04-03"}],)"
      R"("event":[{"start":"2026-03-03 08:00:00"},{"start":"2026-03-04 08:00:00","move":"2026-03-04 06:00:00","end":"2026-03-04 07:00:00"}]},)"
      R"("repeat":{"type":"week","every":2,"days":["fri","mon"],"time":[{"start":"08:00:00","end":"10:00:00"}],)"
      R"("range":[{"start":"okt,1","end":"dec,24"}]}})";
  const std::string expected =
      "{\r\n"
      "\t\"uuid\": \"11111111-2222-4333-8444-555555555555\",\r\n"
      "\t\"title\": \"Office \\\"A\\\"\\n\",\r\n"
      "\t\"description\": \"d\",\r\n"
      "\t\"external\": true,\r\n"
      "\t\"startDate\": \"2026-03-02\",\r\n"
      "\t\"endDate\": \"2026-12-31\",\r\n"
      "\t\"holidays\": \"exclude\",\r\n"
      "\t\"priority\": 3,\r\n"
      "\t\"outputs\": [\"Fan\", \"Light\"],\r\n"
      "\t\"value\": {\r\n\t\t\"enabled\": true,\r\n\t\t\"value\": 21.5000\r\n\t},\r\n"
      "\t\"excludes\": {\r\n"
      "\t\t\"range\": [{\"start\": \"2026-04-01\", \"end\": \"2026-04-03\"}],\r\n"
      "\t\t\"event\": [{\"start\": \"2026-03-03 08:00:00\"}, {\"start\": \"2026-03-04 08:00:00\", \"move\": "
      "\"2026-03-04 06:00:00\", \"end\": \"2026-03-04 07:00:00\"}]\r\n"
      "\t},\r\n"
      "\t\"repeat\": {\r\n"
      "\t\t\"type\": \"week\",\r\n"
      "\t\t\"every\": 2,\r\n"
      "\t\t\"days\": [\"mon\", \"fri\"],\r\n"
      "\t\t\"time\": [{\"start\": \"08:00:00\", \"end\": \"10:00:00\"}],\r\n"
      "\t\t\"range\": [{\"start\": \"okt,1\", \"end\": \"dec,24\"}]\r\n"
      "\t}\r\n"
      "}";
  wScheduleV2Item* item = Item(full);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->changed, 0);
  EXPECT_EQ(Written(item), expected);

  // Read back, the text is the same; so are a once item's and one without repeat.
  wScheduleV2Item* again = Item(expected);
  EXPECT_EQ(Written(again), expected);
  for (const std::string& text :
       {With("repeat", R"({"type":"once","time":{"start":"07:15:00","end":"18:00:30"}})"), With("repeat")}) {
    wScheduleV2Item* first = Item(text);
    const std::string written = Written(first);
    EXPECT_EQ(Written(Item(written)), written);
  }
  EXPECT_NE(
      Written(items_[2]).find("\"repeat\": {\r\n\t\t\"type\": \"once\",\r\n\t\t\"time\": {\"start\": \"07:15:00\", "
                              "\"end\": \"18:00:30\"}\r\n\t}"),
      std::string::npos);
  EXPECT_NE(Written(items_[4]).find("\"repeat\": {}\r\n}"), std::string::npos);
  // A value is written with all its digits and reads back the same; one the reader could not
  // take back (its integer part stops at 64 bits) counts as missing, as a non-finite one does.
  const struct {
    const char* value;
    bool kept;
  } values[] = {{"-0.25", true}, {"123456789012345.5", true},       {"-999999999999999872", true}, {"1e18", false},
                {"1e70", false}, {"-1.7976931348623157e308", false}};
  for (const auto& row : values) {
    wScheduleV2Item* first = Item(With("value", std::string(R"({"enabled":true,"value":)") + row.value + "}"));
    ASSERT_NE(first, nullptr) << row.value;
    EXPECT_EQ(first->changed != 0, !row.kept) << row.value;
    EXPECT_EQ(first->valueEnabled != 0, row.kept) << row.value;
    const std::string written = Written(first);
    wScheduleV2Item* second = Item(written);
    ASSERT_NE(second, nullptr) << row.value;
    EXPECT_EQ(second->value, row.kept ? std::strtod(row.value, nullptr) : 0.0) << row.value;
    EXPECT_EQ(Written(second), written) << row.value;
  }
  // Without an end date the written end is the local date of epoch 0; "all" is written alone.
  const std::string open = Written(Item(With("endDate")));
  EXPECT_NE(open.find("\"endDate\": \"1970-01-01\""), std::string::npos);
  EXPECT_NE(open.find("\"days\": [\"all\"]"), std::string::npos);
}

// Monday 2 March 2026 is in winter time (+1), Monday 6 April in summer time (+2).
TEST_F(ScheduleItem, OnceRunsFromItsStartToItsEndAroundExcludeRanges)
{
  const std::string once = R"({"type":"once","time":{"start":"08:00:00","end":"17:00:00"}})";
  wScheduleV2Item* plain = Item(Ending(With("repeat", once), "2026-03-05"));
  const int64_t start = Cet(2026, 3, 2, 8, 0, 1), end = Cet(2026, 3, 5, 17, 0, 1);
  struct Case {
    int64_t now;
    int state;
    int64_t start, end;
  };
  for (const Case& c : {Case{start - 1, 1, start, end}, Case{start, 2, start, end}, Case{end - 1, 2, start, end},
                        Case{end, 3, wScheduleV2Item_ENDED, wScheduleV2Item_ENDED},
                        // Before 1970 compares as later than every real instant.
                        Case{-5, 3, wScheduleV2Item_ENDED, wScheduleV2Item_ENDED}}) {
    const wScheduleV2Item_Result r = At(plain, c.now);
    EXPECT_EQ(r.state, c.state) << c.now;
    EXPECT_EQ(r.start.epoch, c.start) << c.now;
    EXPECT_EQ(r.end.epoch, c.end) << c.now;
  }

  // Excluded 3 March: active until then, then waiting for the 4th.
  std::string text = Ending(With("repeat", once), "2026-03-05");
  text.replace(text.find(R"({"range":[])"), 11, R"({"range":[{"start":"2026-03-03","end":"2026-03-04"}])");
  wScheduleV2Item* excluded = Item(text);
  const int64_t third = Cet(2026, 3, 3, 0, 0, 1), fourth = Cet(2026, 3, 4, 0, 0, 1);
  const wScheduleV2Item_Result before = At(excluded, Cet(2026, 3, 2, 12, 0, 1));
  EXPECT_EQ(before.state, 2);
  EXPECT_EQ(before.start.epoch, start);
  EXPECT_EQ(before.end.epoch, third);
  const wScheduleV2Item_Result inside = At(excluded, Cet(2026, 3, 3, 12, 0, 1));
  EXPECT_EQ(inside.state, 1);
  EXPECT_EQ(inside.start.epoch, fourth);
  EXPECT_EQ(inside.end.epoch, end);
  const wScheduleV2Item_Result after = At(excluded, Cet(2026, 3, 4, 12, 0, 1));
  EXPECT_EQ(after.state, 2);
  EXPECT_EQ(after.start.epoch, fourth);
  EXPECT_EQ(after.end.epoch, end);
  const wScheduleV2Item_Result ahead = At(excluded, start - 60);
  EXPECT_EQ(ahead.state, 1);
  EXPECT_EQ(ahead.end.epoch, third);
}

TEST_F(ScheduleItem, WeekTakesTheEarliestWindowNotYetOver)
{
  wScheduleV2Item* item = Item(With(
      "repeat",
      Week(
          R"("every":1,"days":["mon"],"time":[{"start":"09:00:00","end":"12:00:00"},{"start":"08:00:00","end":"10:00:00"}],"range":[])")));
  struct Case {
    const char* title;
    int64_t now;
    int state;
    int64_t start, end;
  };
  const Case cases[] = {
      {"Sunday", Cet(2026, 3, 1, 12, 0, 1), 1, Cet(2026, 3, 2, 8, 0, 1), Cet(2026, 3, 2, 10, 0, 1)},
      {"09:30", Cet(2026, 3, 2, 9, 30, 1), 2, Cet(2026, 3, 2, 8, 0, 1), Cet(2026, 3, 2, 10, 0, 1)},
      {"10:00", Cet(2026, 3, 2, 10, 0, 1), 2, Cet(2026, 3, 2, 9, 0, 1), Cet(2026, 3, 2, 12, 0, 1)},
      {"12:00 waits a week", Cet(2026, 3, 2, 12, 0, 1), 1, Cet(2026, 3, 9, 8, 0, 1), Cet(2026, 3, 9, 10, 0, 1)},
      // Summer time begins on 29 March, ends on 25 October: 08:00 local stays 08:00.
      {"into summer time", Cet(2026, 3, 28, 12, 0, 1), 1, Cet(2026, 3, 30, 8, 0, 2), Cet(2026, 3, 30, 10, 0, 2)},
      {"out of summer time", Cet(2026, 10, 24, 12, 0, 2), 1, Cet(2026, 10, 26, 8, 0, 1), Cet(2026, 10, 26, 10, 0, 1)},
      {"end date reached", Cet(2026, 12, 31, 0, 0, 1), 3, wScheduleV2Item_ENDED, wScheduleV2Item_ENDED},
  };
  for (const Case& c : cases) {
    const wScheduleV2Item_Result r = At(item, c.now);
    EXPECT_EQ(r.state, c.state) << c.title;
    EXPECT_EQ(r.start.epoch, c.start) << c.title;
    EXPECT_EQ(r.end.epoch, c.end) << c.title;
  }

  // On the days of both changes themselves.
  wScheduleV2Item* sunday = Item(
      With("repeat", Week(R"("every":1,"days":["sun"],"time":[{"start":"01:00:00","end":"05:00:00"}],"range":[])")));
  EXPECT_EQ(At(sunday, Cet(2026, 3, 28, 12, 0, 1)).start.epoch, Cet(2026, 3, 29, 1, 0, 1));
  EXPECT_EQ(At(sunday, Cet(2026, 3, 28, 12, 0, 1)).end.epoch, Cet(2026, 3, 29, 5, 0, 2));
  EXPECT_EQ(At(sunday, Cet(2026, 10, 24, 12, 0, 2)).start.epoch, Cet(2026, 10, 25, 1, 0, 2));
  EXPECT_EQ(At(sunday, Cet(2026, 10, 24, 12, 0, 2)).end.epoch, Cet(2026, 10, 25, 5, 0, 1));
}

TEST_F(ScheduleItem, ExcludeRangesEventsAndMoves)
{
  const int64_t sunday = Cet(2026, 3, 1, 12, 0, 1);
  struct Case {
    const char* title;
    std::string excludes;
    int64_t start, end;
  };
  const Case cases[] = {
      {"whole days excluded", R"({"range":[{"start":"2026-03-02","end":"2026-03-04"}]})", Cet(2026, 3, 4, 8, 0, 1),
       Cet(2026, 3, 4, 10, 0, 1)},
      // A range ending at noon: the scan goes on at the next midnight.
      {"range ending at noon", R"({"range":[{"start":"2026-03-01","end":"2026-03-03 12:00:00"}]})",
       Cet(2026, 3, 4, 8, 0, 1), Cet(2026, 3, 4, 10, 0, 1)},
      {"one occurrence excluded", R"({"event":[{"start":"2026-03-02 08:00:00"}]})", Cet(2026, 3, 3, 8, 0, 1),
       Cet(2026, 3, 3, 10, 0, 1)},
      {"a second off excludes nothing", R"({"event":[{"start":"2026-03-02 08:00:01"}]})", Cet(2026, 3, 2, 8, 0, 1),
       Cet(2026, 3, 2, 10, 0, 1)},
      {"moved earlier replaces the next",
       R"({"event":[{"start":"2026-03-02 08:00:00","move":"2026-03-02 06:00:00","end":"2026-03-02 07:00:00"}]})",
       Cet(2026, 3, 2, 6, 0, 1), Cet(2026, 3, 2, 7, 0, 1)},
      {"moved later does not",
       R"({"event":[{"start":"2026-03-02 08:00:00","move":"2026-03-04 12:00:00","end":"2026-03-04 13:00:00"}]})",
       Cet(2026, 3, 3, 8, 0, 1), Cet(2026, 3, 3, 10, 0, 1)},
  };
  for (const Case& c : cases) {
    wScheduleV2Item* excluded = Item(With("excludes", c.excludes));
    ASSERT_NE(excluded, nullptr) << c.title;
    const wScheduleV2Item_Result r = At(excluded, sunday);
    EXPECT_EQ(r.state, 1) << c.title;
    EXPECT_EQ(r.start.epoch, c.start) << c.title;
    EXPECT_EQ(r.end.epoch, c.end) << c.title;
  }
}

TEST_F(ScheduleItem, AnItemThatCanNeverRunEndsWithinItsPasses)
{
  for (
      const char* repeat : {
          R"("every":1,"days":[],"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[])",
          R"("every":1,"days":["all"],"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[{"start":"nov,1","end":"feb,28"}])",
          R"("every":1,"days":["all"],"time":[],"range":[])",
      }) {
    wScheduleV2Item* item = Item(Ending(With("repeat", Week(repeat)), "2099-12-31"));
    EXPECT_EQ(At(item, Cet(2026, 3, 1, 12, 0, 1)).state, 3) << repeat;
  }
  // A range jan,1 to mar,31 leaves out 31 March.
  wScheduleV2Item* spring = Item(Ending(
      With(
          "repeat",
          Week(
              R"("every":1,"days":["all"],"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[{"start":"jan,1","end":"mar,31"}])")),
      "2099-12-31"));
  EXPECT_EQ(At(spring, Cet(2026, 3, 30, 12, 0, 2)).start.epoch, Cet(2027, 1, 1, 8, 0, 1));
}

TEST_F(ScheduleItem, StepsThroughItsStatesOnTheWallClock)
{
  wScheduleV2Item* item = Item(
      With("repeat", Week(R"("every":1,"days":["mon"],"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[])")));
  uint64_t monotonic = 1000;
  const auto step = [&](int64_t now) {
    monotonic += 1000;
    wScheduleV2Item_Work(item, now, monotonic);
    return item->state;
  };
  EXPECT_EQ(step(Cet(2026, 3, 2, 7, 59, 1)), 1);
  EXPECT_EQ(item->start.epoch, Cet(2026, 3, 2, 8, 0, 1));
  // Twice within a second: nothing.
  wScheduleV2Item_Work(item, Cet(2026, 3, 2, 8, 30, 1), monotonic + 999);
  EXPECT_EQ(item->state, 1);
  EXPECT_EQ(step(Cet(2026, 3, 2, 8, 30, 1)), 2);
  EXPECT_EQ(step(Cet(2026, 3, 2, 10, 0, 1)), 1);
  EXPECT_EQ(item->start.epoch, Cet(2026, 3, 9, 8, 0, 1));
  // The clock set back to a Monday morning a week before: that occurrence runs.
  EXPECT_EQ(step(Cet(2026, 2, 23, 9, 0, 1)), 2);
  EXPECT_EQ(item->start.epoch, Cet(2026, 2, 23, 8, 0, 1));
  // Forward past the end date: ended.
  EXPECT_EQ(step(Cet(2027, 1, 1, 0, 0, 1)), 3);
}

TEST_F(ScheduleItem, ListsOccurrencesPageByPage)
{
  std::string text = With(
      "repeat",
      Week(
          R"("every":1,"days":["mon","wed"],"time":[{"start":"08:00:00","end":"10:00:00"},{"start":"14:00:00","end":"15:00:00"}],"range":[])"));
  text.replace(text.find(R"("event":[])"), 10, R"("event":[{"start":"2026-03-04 14:00:00"}])");
  wScheduleV2Item* item = Item(text);
  const auto list = [&](const char* from, const char* to, int max, int page) {
    json_t* events = wScheduleV2Item_GetEvents(item, from, to, max, page);
    char* dumped = events ? json_dumps(events, JSON_COMPACT) : nullptr;
    const std::string out = dumped ? dumped : "null";
    free(dumped);
    json_decref(events);
    return out;
  };
  const std::string all = list("2026-02-01", "2026-03-05", 0, 0);
  EXPECT_EQ(all, R"([{"start":"2026-03-02 08:00:00","end":"2026-03-02 10:00:00"},)"
                 R"({"start":"2026-03-02 14:00:00","end":"2026-03-02 15:00:00"},)"
                 R"({"start":"2026-03-04 08:00:00","end":"2026-03-04 10:00:00"}])");
  EXPECT_EQ(list("2026-02-01", "2026-03-05", 2, 1), R"([{"start":"2026-03-04 08:00:00","end":"2026-03-04 10:00:00"}])");
  EXPECT_EQ(list("2026-03-02 09:00", "2026-03-02 14:00", 0, 0),
            R"([{"start":"2026-03-02 08:00:00","end":"2026-03-02 10:00:00"}])");
  EXPECT_EQ(list("2026-02-01", "bad", 0, 0), "null");
  EXPECT_EQ(list("x", "2026-03-05", 0, 0), "null");
  // A daily item is listed up to its end date, and without one up to "to", past the state
  // walk's 365 passes.
  json_t* year = wScheduleV2Item_GetEvents(Item(With()), "2026-03-02", "2027-06-01", 0, 0);
  EXPECT_EQ(json_array_size(year), 304u);  // 2 March .. 30 December
  json_decref(year);
  wScheduleV2Item_Listing listing{};
  json_t* longer = wScheduleV2Item_GetEvents(Item(With("endDate")), "2026-03-02", "2028-06-01", 0, 0, &listing);
  EXPECT_EQ(json_array_size(longer), 822u);  // 2 March 2026 .. 31 May 2028
  EXPECT_EQ(listing.evaluations, 823);       // the last finds 1 June past "to"
  EXPECT_FALSE(listing.capped);
  json_decref(longer);
  // A week a year for centuries: the scans' days stop the listing, which says so.
  const std::string yearly = With(
      "repeat",
      Week(
          R"("every":1,"days":["all"],"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[{"start":"mar,1","end":"mar,8"}])"));
  json_t* centuries =
      wScheduleV2Item_GetEvents(Item(Ending(yearly, "2400-01-01")), "2026-01-01", "2400-01-01", 0, 0, &listing);
  EXPECT_TRUE(listing.capped);
  EXPECT_GT(listing.days, wScheduleV2Item_LIST_DAYS);
  EXPECT_LT(listing.days, wScheduleV2Item_LIST_DAYS + 366);
  EXPECT_EQ(json_array_size(centuries), static_cast<size_t>(listing.evaluations));
  EXPECT_LT(json_array_size(centuries), 7u * 374);
  json_decref(centuries);
  wScheduleV2Item* none = Item(With("repeat"));
  json_t* empty = wScheduleV2Item_GetEvents(none, "2026-02-01", "2026-03-05", 0, 0);
  EXPECT_TRUE(json_is_array(empty) && json_array_size(empty) == 0);
  json_decref(empty);
}

// python3-dateutil's weekly rule over the same days and windows lists the same year from the
// item's start date, across both daylight-saving changes.
constexpr const char* kWeeklyRule = R"(import sys
from datetime import datetime, time
from dateutil.rrule import rrule, WEEKLY
days, windows = sys.argv[1].split(","), [w.split("-") for w in sys.argv[2].split(",")]
names = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
out = []
for start, end in windows:
    h, m, s = map(int, start.split(":"))
    eh, em, es = map(int, end.split(":"))
    for d in rrule(WEEKLY, byweekday=[names.index(x) for x in days], byhour=h, byminute=m, bysecond=s,
                   dtstart=datetime(2026, 3, 2), until=datetime(2026, 12, 31, 23, 59, 59)):
        out.append((d, d.replace(hour=eh, minute=em, second=es)))
for d, e in sorted(out):
    print(d.strftime("%Y-%m-%d %H:%M:%S"), e.strftime("%Y-%m-%d %H:%M:%S"))
)";

TEST_F(ScheduleItem, ListingMatchesDateutilsWeeklyRule)
{
  VORN_REQUIRE_PEER(vorn_test::PythonHas({"dateutil"}), "python3-dateutil");
  vorn_test::WriteFile("weekly.py", kWeeklyRule);
  struct Case {
    const char* days;     // JSON array and the rule's list
    const char* windows;  // the rule's "start-end" list
    const char* times;    // the item's windows
  };
  const Case cases[] = {
      {"mon,wed,fri", "08:00:00-10:00:00,14:00:00-15:00:00",
       R"([{"start":"14:00:00","end":"15:00:00"},{"start":"08:00:00","end":"10:00:00"}])"},
      {"sat,sun", "22:00:00-23:59:59", R"([{"start":"22:00:00","end":"23:59:59"}])"},
      {"tue", "00:00:00-06:00:00,05:00:00-07:30:00",
       R"([{"start":"00:00:00","end":"06:00:00"},{"start":"05:00:00","end":"07:30:00"}])"},
  };
  for (const Case& c : cases) {
    std::string days;
    for (const char* p = c.days; *p; ++p)
      days += *p == ',' ? std::string("\",\"") : std::string(1, *p);
    wScheduleV2Item* item = Item(
        Ending(With("repeat", Week(R"("every":1,"days":[")" + days + R"("],"time":)" + c.times + R"(,"range":[])")),
               "2099-12-31"));
    std::string ours;
    json_t* list = wScheduleV2Item_GetEvents(item, "2026-01-01", "2027-01-01", 0, 0);
    for (size_t i = 0; i < json_array_size(list); ++i) {
      const json_t* entry = json_array_get(list, i);
      ours += std::string(json_string_value(json_object_get(entry, "start"))) + " " +
              json_string_value(json_object_get(entry, "end")) + "\n";
    }
    json_decref(list);
    std::string theirs;
    const std::string command = std::string("/usr/bin/python3 weekly.py ") + c.days + " " + c.windows;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;)
      theirs.append(chunk, n);
    EXPECT_FALSE(theirs.empty()) << c.days;
    EXPECT_EQ(ours, theirs) << c.days;
  }
}

TEST_F(ScheduleItem, DateTimesParseByLengthAndKeepTheLocalTimeOfDay)
{
  struct Case {
    const char* text;
    int rc;
    int64_t epoch;
  };
  const Case cases[] = {
      {"2026-03-02 08:30:15", 0, Cet(2026, 3, 2, 8, 30, 1) + 15},
      {"2026-03-02 08:30", 0, Cet(2026, 3, 2, 8, 30, 1)},
      {"2026-07-02", 0, Cet(2026, 7, 2, 0, 0, 2)},
      {"08:30:15", 0, Cet(1970, 1, 1, 8, 30, 1) + 15},
      {"2028-02-29", 0, Cet(2028, 2, 29, 0, 0, 1)},  // a leap year
      {"2000-02-29 06:00", 0, Cet(2000, 2, 29, 6, 0, 1)},
      {"2026-12-31 23:59:59", 0, Cet(2026, 12, 31, 23, 59, 1) + 59},
      // A month or day outside the calendar is refused, not moved into the next month.
      {"2026-02-29", DateTime_BAD_TEXT, 0},
      {"2100-02-29", DateTime_BAD_TEXT, 0},
      {"2026-02-30", DateTime_BAD_TEXT, 0},
      {"2026-04-31", DateTime_BAD_TEXT, 0},
      {"2026-04-31 08:00", DateTime_BAD_TEXT, 0},
      {"2026-00-10 08:00:00", DateTime_BAD_TEXT, 0},
      {"2026-13-01 08:00:00", DateTime_BAD_TEXT, 0},
      {"2026-13-45", DateTime_BAD_TEXT, 0},
      {"2026-03-00", DateTime_BAD_TEXT, 0},
      {"x", DateTime_BAD_LENGTH, 0},
      {"12345-01-01 00:00:00", DateTime_BAD_LENGTH, 0},
      {"abcdefghijklmnopqrs", DateTime_BAD_NUMBERS, 0},
      {"2026-03-02 08h30", DateTime_BAD_NUMBERS, 0},
      {"2026/03/02", DateTime_BAD_TEXT, 0},
      {"2026-3-2", DateTime_BAD_TIME, 0},
      {"0999-01-01", DateTime_NO_TEXT, 0},  // no four-digit year
  };
  for (const Case& c : cases) {
    DateTime t{};
    EXPECT_EQ(DateTime_Parse(&t, c.text), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(t.epoch, c.epoch) << c.text;
    }
  }
  DateTime t{};
  ASSERT_EQ(DateTime_Parse(&t, "2026-03-28 08:00:00"), 0);
  EXPECT_STREQ(t.utc, "2026-03-28 07:00:00");
  EXPECT_STREQ(t.localDate, "2026-03-28");
  EXPECT_STREQ(t.localTime, "08:00:00");
  ASSERT_EQ(DateTime_AddDays(&t, 1), 0);  // into summer time: 08:00 stays 08:00
  EXPECT_EQ(t.epoch, Cet(2026, 3, 29, 8, 0, 2));
  ASSERT_EQ(DateTime_Set(&t, -1, -1, 32, -1, -1, -1), 0);
  EXPECT_STREQ(t.local, "2026-04-01 08:00:00");
}

TEST_F(ScheduleItem, NameTables)
{
  EXPECT_EQ(wScheduleV2Item_MonthGetIntFromStr("okt"), 10);
  EXPECT_EQ(wScheduleV2Item_MonthGetIntFromStr("oct"), -1);
  EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("all"), 7);
  EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("Mon"), -1);
  uint8_t month = 0, day = 0;
  EXPECT_EQ(wScheduleV2Item_ParseMonthDay("dec,24", &month, &day), 0);
  EXPECT_EQ(month, 12);
  EXPECT_EQ(day, 24);
  EXPECT_EQ(wScheduleV2Item_ParseMonthDay("dec24", &month, &day), -1);
}

}  // namespace
