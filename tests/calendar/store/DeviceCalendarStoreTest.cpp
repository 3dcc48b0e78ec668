// The calendar folder: name rules, index order, file keys, entity tags, opening, scanning
// and reading files.
#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/WAllocator.h"

#include "LocalZone.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <string>
#include <vector>

using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

constexpr const char* kId = "0a1b2c3d-0000-4000-8000-00000000abcd";
constexpr const char* kDir = "calendars/0a1b2c3d-0000-4000-8000-00000000abcd";

std::string Event(const std::string& uid)
{
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTART:20260105T080000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class StoreTest : public ::testing::Test {
protected:
  ~StoreTest() override { DeviceCalendar_Dispose(calendar_); }
  int Open(const char* id = kId, uint64_t created = 1767225600000)
  {
    DeviceCalendar_Dispose(calendar_);
    calendar_ = nullptr;
    return DeviceCalendar_Open(id, "Room 1", created, &calendar_);
  }
  std::vector<std::string> Names() const
  {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < calendar_->count; ++i)
      names.emplace_back(calendar_->index[i].name);
    return names;
  }
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LocalZone zone_;
  vorn_test::LogCapture log_;
  DeviceCalendar* calendar_ = nullptr;
};

TEST(CalendarNames, LocalAndBookingNames)
{
  struct Case {
    std::string name;
    int local;  // CheckLocalName
    size_t key;
    int isOverride;
    bool bas;
  } cases[] = {
      {"abc.ics", 0, 3, 0, false},
      {"room-1.event.ics", 0, 12, 0, false},
      {"abc~20240101.ics", 0, 3, 1, false},
      {"abc~20240101T100000Z.ics", 0, 3, 1, false},
      {"abc~99999999.ics", 0, 3, 1, false},  // digits, not a date check
      {"abc~2024010.ics", -1, 0, 0, false},
      {"abc~20240101T100000.ics", -1, 0, 0, false},
      {"abc~20240101t100000Z.ics", -1, 0, 0, false},
      {"~20240101.ics", -1, 0, 0, false},
      {".abc.ics", -1, 0, 0, false},
      {"a b.ics", -1, 0, 0, false},
      {"abc.ICS", -1, 0, 0, false},
      {".ics", -1, 0, 0, false},
      {"a.ics", 0, 1, 0, false},
      {std::string(120, 'k') + ".ics", 0, 120, 0, false},
      {std::string(121, 'k') + ".ics", -1, 0, 0, false},
      {std::string(120, 'k') + "~20240101T100000Z.ics", 0, 120, 1, false},
      {"bas-x.ics", -2, 5, 0, true},
      {"BAS-x.ics", -2, 5, 0, false},
      {"bas-x~20240101.ics", -2, 5, 1, false},
      {"bas-.ics", -2, 4, 0, false},
      {"calendar.json", -1, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t key = 0;
    int isOverride = 0;
    EXPECT_EQ(DeviceCalendar_CheckLocalName(c.name.c_str(), &key, &isOverride), c.local);
    if (c.local != -1) {
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(isOverride, c.isOverride);
    }
    EXPECT_EQ(DeviceCalendar_IsBasName(c.name.c_str()), c.bas);
  }
}

TEST(CalendarNames, BookingFileNames)
{
  const std::string longest = "bas-" + std::string(116, 'b') + ".ics";
  struct Case {
    std::string id;
    const char* name;  // none: no name
  } cases[] = {
      {"A1", "bas-a1.ics"},
      {"a1", "bas-a1.ics"},
      {"Room_2.x", "bas-room_2.x.ics"},
      {"", nullptr},
      {"a b", nullptr},
      {"a~1", nullptr},
      {"\xC3\x84", nullptr},
      {std::string(116, 'B'), longest.c_str()},
      {std::string(117, 'b'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    char out[160] = "";
    const bool made = DeviceCalendar_BasFileName(c.id.c_str(), out, sizeof out);
    EXPECT_EQ(made, c.name != nullptr);
    if (c.name) {
      EXPECT_STREQ(out, c.name);
    }
  }
}

TEST(CalendarNames, IndexOrder)
{
  const std::vector<std::string> sorted = {
      "abc.ics", "abc~20240101.ics", "abc~20240101T100000Z.ics", "abc-d.ics", "abcd.ics", "bas-a.ics", "x.ics"};
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t k = 0; k < sorted.size(); ++k) {
      SCOPED_TRACE(sorted[i] + " vs " + sorted[k]);
      const int expected = i < k ? -1 : i > k ? 1 : 0;
      EXPECT_EQ(DeviceCalendar_CompareNames(sorted[i].c_str(), sorted[k].c_str()), expected);
    }
  }
  // Equal stems fall back to the full names.
  EXPECT_LT(DeviceCalendar_CompareNames("abc", "abc.ics"), 0);
}

TEST(CalendarNames, FileKeysAndTags)
{
  struct Case {
    std::string uid;
    const char* key;  // none: no key
  } cases[] = {
      {"room-1.event", "room-1.event"},
      {"Room 1", nullptr},
      {".hidden", nullptr},
      {"caf\xC3\xA9", nullptr},
      {"\xF0\x9F\x98\x80", nullptr},  // a surrogate pair
      {"\xC3\x28", nullptr},          // invalid UTF-8
      {"\xED\xA0\x80", nullptr},      // an encoded surrogate
  };
  // h1 and h2 of the UTF-16 units, computed independently.
  const auto expected = [](const std::vector<uint32_t>& units) {
    uint32_t h1 = 0x811c9dc5u, h2 = 0x5ad1e806u;
    for (uint32_t u : units) {
      h1 = (h1 ^ u) * 16777619u;
      h2 = (h2 ^ u) * 0x5bd1e995u;
    }
    char text[32];
    snprintf(text, sizeof text, "x%08x%08x", h1, h2);
    return std::string(text);
  };
  const std::string hashed[] = {expected({'R', 'o', 'o', 'm', ' ', '1'}), expected({'.', 'h', 'i', 'd', 'd', 'e', 'n'}),
                                expected({'c', 'a', 'f', 0xE9}), expected({0xD83D, 0xDE00})};
  int h = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    char key[130] = "";
    const bool made = DeviceCalendar_FileKeyFor(c.uid.data(), c.uid.size(), key, sizeof key);
    if (c.key) {
      EXPECT_TRUE(made);
      EXPECT_STREQ(key, c.key);
    } else if (h < 4) {
      EXPECT_TRUE(made);
      EXPECT_EQ(key, hashed[h++]);
      EXPECT_EQ(std::string(key).size(), 17u);
    } else {
      EXPECT_FALSE(made);
    }
  }
  char tag[DeviceCalendar_ETAG_SIZE];
  DeviceCalendar_EtagOf("123456789", 9, tag);
  EXPECT_STREQ(tag, "cbf43926-9");
  DeviceCalendar_Etag(0xffffffffu, 4294967295u, tag);
  EXPECT_STREQ(tag, "ffffffff-4294967295");
  DeviceCalendar_EtagOf("", 0, tag);
  EXPECT_STREQ(tag, "00000000-0");
}

TEST(CalendarNames, IdsAndDisplayNames)
{
  EXPECT_TRUE(DeviceCalendar_IsUUID("0A1B2C3D-0000-4000-8000-00000000ABCD"));
  EXPECT_FALSE(DeviceCalendar_IsUUID("0a1b2c3d-0000-4000-8000-00000000abc"));
  EXPECT_FALSE(DeviceCalendar_IsUUID("0a1b2c3d00000-4000-8000-00000000abcd"));
  EXPECT_FALSE(DeviceCalendar_IsUUID("0a1b2c3g-0000-4000-8000-00000000abcd"));
  EXPECT_TRUE(DeviceCalendar_IsTxID(".app:1"));
  EXPECT_TRUE(DeviceCalendar_IsTxID(std::string(64, 't').c_str()));
  EXPECT_FALSE(DeviceCalendar_IsTxID(std::string(65, 't').c_str()));
  EXPECT_FALSE(DeviceCalendar_IsTxID(""));
  EXPECT_FALSE(DeviceCalendar_IsTxID("a b"));
  EXPECT_TRUE(DeviceCalendar_IsProviderID(".p"));
  EXPECT_FALSE(DeviceCalendar_IsProviderID("p:1"));
  EXPECT_TRUE(
      DeviceCalendar_IsDisplayName("K\xC3\xBC"
                                   "che"));
  EXPECT_TRUE(DeviceCalendar_IsDisplayName(std::string(128, 'n').c_str()));
  EXPECT_FALSE(DeviceCalendar_IsDisplayName(std::string(129, 'n').c_str()));
  EXPECT_FALSE(DeviceCalendar_IsDisplayName(""));
  EXPECT_FALSE(DeviceCalendar_IsDisplayName("tab\there"));
  EXPECT_FALSE(DeviceCalendar_IsDisplayName("del\x7f"));
  EXPECT_FALSE(DeviceCalendar_IsDisplayName("\xC0\x80"));          // overlong
  EXPECT_FALSE(DeviceCalendar_IsDisplayName("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST_F(StoreTest, OpensNewCalendarInLowerCaseFolder)
{
  ASSERT_EQ(Open("0A1B2C3D-0000-4000-8000-00000000ABCD"), 0);
  EXPECT_STREQ(calendar_->id, kId);
  EXPECT_STREQ(calendar_->dir, kDir);
  EXPECT_EQ(calendar_->revision, 0u);
  EXPECT_STREQ(calendar_->name, "Room 1");
  EXPECT_NE(calendar_->basGeneration, 0u);
  EXPECT_EQ(ReadFile(std::string(kDir) + "/calendar.json"),
            "{\n \"version\": 1,\n \"id\": \"0a1b2c3d-0000-4000-8000-00000000abcd\",\n \"name\": \"Room 1\",\n"
            " \"created\": 1767225600000,\n \"revision\": 0,\n \"bas\": null,\n \"txids\": [],\n"
            " \"userName\": false,\n \"migrated\": false\n}");
  EXPECT_FALSE(Exists(std::string(kDir) + "/calendar.tmp"));
  DeviceCalendar* other = nullptr;
  EXPECT_EQ(DeviceCalendar_Open("not-a-uuid", "x", 0, &other), -1);
  EXPECT_EQ(other, nullptr);
}

TEST_F(StoreTest, ScanIndexesCalendarFilesOnly)
{
  ASSERT_EQ(Open(), 0);
  const std::string dir = std::string(kDir) + "/";
  WriteFile(dir + "abc-d.ics", Event("abc-d"));
  WriteFile(dir + "abc~20240101T100000Z.ics", Event("abc"));
  WriteFile(dir + "abc.ics", Event("abc"));
  WriteFile(dir + "abc~20240101.ics", Event("abc"));
  WriteFile(dir + "bas-x.ics", Event("bas-x"));
  WriteFile(dir + "BAS-x.ics", Event("x"));
  WriteFile(dir + "bas-x~20240101.ics", Event("x"));
  WriteFile(dir + "notes.txt", "x");
  WriteFile(dir + "big.ics", std::string(8193, 'b'));
  WriteFile(dir + "full.ics", std::string(8192, 'f'));
  log_.clear();
  ASSERT_EQ(DeviceCalendar_Scan(calendar_), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"abc.ics", "abc~20240101.ics", "abc~20240101T100000Z.ics", "abc-d.ics",
                                               "bas-x.ics", "full.ics"}));
  EXPECT_EQ(calendar_->index[4].bas, 1);
  EXPECT_EQ(calendar_->index[1].override, 1);
  EXPECT_EQ(calendar_->index[5].size, 8192u);
  EXPECT_EQ(DeviceCalendar_OverrideCount(calendar_, 0), 2);
  EXPECT_EQ(DeviceCalendar_OverrideCount(calendar_, 3), 0);
  for (const char* name : {"BAS-x.ics", "bas-x~20240101.ics", "notes.txt"})
    EXPECT_EQ(log_.count(std::string(kId) + ": \"" + name + "\" is not a calendar file name, ignored"), 1) << name;
  EXPECT_EQ(log_.count("calendar.json\" is not"), 0);
  EXPECT_EQ(log_.count(std::string(kId) + ": \"big.ics\" is unreadable or larger than 8192 bytes, ignored"), 1);
  EXPECT_EQ(DeviceCalendar_Find(calendar_, "abc-d.ics"), 3);
  EXPECT_EQ(DeviceCalendar_Find(calendar_, "ABC.ics"), -1);
}

TEST_F(StoreTest, AtMost512FilesAreIndexed)
{
  ASSERT_EQ(Open(), 0);
  for (int i = 0; i < 513; ++i)
    WriteFile(std::string(kDir) + "/e" + std::to_string(i) + ".ics", Event("e" + std::to_string(i)));
  log_.clear();
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(calendar_->count, 512u);
  EXPECT_EQ(log_.count(std::string(kId) + ": more than 512 files, 1 not indexed"), 1);
  const std::vector<std::string> names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return DeviceCalendar_CompareNames(a.c_str(), b.c_str()) < 0;
  }));
}

TEST_F(StoreTest, InvalidMetadataIsMovedAsideAndRebuilt)
{
  struct Case {
    const char* name;
    std::string meta;
    uint64_t created;
    uint64_t revision;
  } cases[] = {
      {"not JSON", "{\"version\": 1, \"revision\": 4", 1767225600000, 1767225600},
      {"an array", "[1]", 999, 1},
      {"wrong version", "{\"version\": 2, \"revision\": 4}", 5000, 5},
      {"negative revision", "{\"version\": 1, \"revision\": -1}", 0, 1},
      {"larger than 65536 bytes", "{\"version\": 1, \"revision\": 4, \"x\": \"" + std::string(65536, 'x') + "\"}", 3000,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Open(), 0);
    WriteFile(std::string(kDir) + "/kept.ics", Event("kept"));
    WriteFile(std::string(kDir) + "/calendar.json", c.meta);
    log_.clear();
    ASSERT_EQ(Open(kId, c.created), 0);
    EXPECT_EQ(calendar_->revision, c.revision);
    EXPECT_EQ(calendar_->created, c.created);
    EXPECT_EQ(ReadFile(std::string(kDir) + "/calendar.corrupt"), c.meta);
    EXPECT_EQ(log_.count(std::string(kId) + ": calendar.json unreadable, rebuilt (revision " +
                         std::to_string(c.revision) + ")"),
              1);
    EXPECT_EQ(DeviceCalendar_Find(calendar_, "kept.ics"), 0);
    // The rebuilt file opens cleanly.
    ASSERT_EQ(Open(kId, 1), 0);
    EXPECT_EQ(calendar_->revision, c.revision);
  }
}

TEST_F(StoreTest, MetadataFieldsAreReadLeniently)
{
  ASSERT_EQ(Open(), 0);
  WriteFile(std::string(kDir) + "/calendar.json",
            "{\"version\": 1, \"id\": \"other\", \"name\": \"\", \"created\": -5, \"revision\": 7,"
            " \"userName\": 1, \"migrated\": true, \"txids\": [{\"txid\": \"a\", \"revision\": 3},"
            " {\"txid\": \"bad id\", \"revision\": 4}, {\"txid\": \"c\", \"revision\": -1}, {\"txid\": \"d\", "
            "\"revision\": 6}]}");
  log_.clear();
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(calendar_->revision, 7u);
  EXPECT_EQ(calendar_->created, 0u);
  EXPECT_STREQ(calendar_->name, "Calendar");
  EXPECT_EQ(calendar_->userNamed, 0);
  EXPECT_EQ(calendar_->migrated, 1);
  ASSERT_EQ(calendar_->txidCount, 2u);
  EXPECT_STREQ(calendar_->txids[1].txid, "d");
  EXPECT_EQ(log_.count(std::string(kId) + ": calendar.json names another id, corrected"), 1);
  EXPECT_EQ(log_.count(std::string(kId) + ": calendar.json has no valid name, using \"Calendar\""), 1);
  EXPECT_FALSE(Exists(std::string(kDir) + "/calendar.corrupt"));
}

TEST_F(StoreTest, ReadFileCorrectsChangedEntries)
{
  ASSERT_EQ(Open(), 0);
  const std::string path = std::string(kDir) + "/a.ics";
  WriteFile(path, Event("a"));
  ASSERT_EQ(DeviceCalendar_Scan(calendar_), 0);
  char* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(DeviceCalendar_ReadFile(calendar_, 0, &text, &length), 0);
  EXPECT_EQ(std::string(text, length), Event("a"));
  WAllocator_Free(text);
  WriteFile(path, Event("a") + "X");
  log_.clear();
  ASSERT_EQ(DeviceCalendar_ReadFile(calendar_, 0, &text, &length), 0);
  WAllocator_Free(text);
  EXPECT_EQ(calendar_->index[0].size, Event("a").size() + 1);
  EXPECT_EQ(log_.count(std::string(kId) + ": a.ics changed on disk, index corrected"), 1);
  WriteFile(path, std::string(8193, 'x'));
  EXPECT_EQ(DeviceCalendar_ReadFile(calendar_, 0, &text, &length), -6);
  std::remove(path.c_str());
  EXPECT_EQ(DeviceCalendar_ReadFile(calendar_, 0, &text, &length), -7);
  EXPECT_EQ(DeviceCalendar_ReadFile(calendar_, 1, &text, &length), -1);
  EXPECT_EQ(DeviceCalendar_ReadFile(calendar_, -1, &text, &length), -1);
}

TEST_F(StoreTest, NamesByUserAndBookingSystem)
{
  ASSERT_EQ(Open(), 0);
  const std::string meta = std::string(kDir) + "/calendar.json";
  EXPECT_EQ(DeviceCalendar_SetAutoName(calendar_, "Hall"), 0);
  EXPECT_STREQ(calendar_->name, "Hall");
  EXPECT_EQ(DeviceCalendar_SetName(calendar_, ""), -1);
  EXPECT_EQ(DeviceCalendar_SetName(calendar_, "Hall"), 0);
  EXPECT_EQ(calendar_->userNamed, 1);
  const std::string before = ReadFile(meta);
  EXPECT_NE(before.find("\"userName\": true"), std::string::npos);
  EXPECT_EQ(DeviceCalendar_SetAutoName(calendar_, "Other"), 1);
  EXPECT_EQ(ReadFile(meta), before);
  ASSERT_EQ(Open(), 0);
  EXPECT_STREQ(calendar_->name, "Hall");
  EXPECT_EQ(calendar_->revision, 0u);
}

}  // namespace
