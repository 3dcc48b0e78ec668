// Journaled commits: the result of every refused request, txids, the journal on disk,
// recovery of cut commits and foreign journals.
#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/File.h"
#include "Libs/WAllocator.h"

#include "ChildProcess.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

constexpr const char* kId = "0a1b2c3d-0000-4000-8000-00000000c0de";
const std::string kDir = "calendars/0a1b2c3d-0000-4000-8000-00000000c0de";
constexpr const char* kRegion = "Europe/Berlin";

std::string Event(const std::string& uid, const std::string& extra = "")
{
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20260105T080000Z\r\n" + extra +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A put of a copy of the text, kept for the test program's life.
DeviceCalendarOp Put(const char* name, const std::string& ics, const char* ifMatch = nullptr)
{
  static std::deque<std::string> s_texts;
  const std::string& text = s_texts.emplace_back(ics);
  return DeviceCalendarOp{DeviceCalendar_OP_PUT, name, text.data(), static_cast<uint32_t>(text.size()), ifMatch};
}

DeviceCalendarOp Remove(const char* name)
{
  return DeviceCalendarOp{DeviceCalendar_OP_REMOVE, name, nullptr, 0, nullptr};
}

// The names of the folder's files, sorted.
std::vector<std::string> Listing()
{
  std::vector<std::string> names;
  if (DIR* dir = opendir(kDir.c_str())) {
    while (const dirent* item = readdir(dir))
      if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CommitTest : public ::testing::Test {
protected:
  CommitTest() { Reopen(); }
  ~CommitTest() override
  {
    g_File_AtomicStepHook = nullptr;
    g_WAllocator_FailHook = nullptr;
    DeviceCalendar_Dispose(calendar_);
  }
  void Reopen()
  {
    DeviceCalendar_Dispose(calendar_);
    calendar_ = nullptr;
    ASSERT_EQ(DeviceCalendar_Open(kId, "Room", 1767225600000, &calendar_), 0);
  }
  int Commit(std::vector<DeviceCalendarOp> ops, const char* txid = "tx", bool booking = false)
  {
    return DeviceCalendar_Commit(calendar_, ops.data(), static_cast<uint32_t>(ops.size()), txid, false, 0, booking,
                                 kRegion, &result_);
  }
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LocalZone zone_;
  vorn_test::LogCapture log_;
  DeviceCalendar* calendar_ = nullptr;
  DeviceCalendarCommitResult result_{};
};

TEST_F(CommitTest, RefusedRequests)
{
  const std::string a = Event("a");
  ASSERT_EQ(Commit({Put("a.ics", a), Put("Keep.ics", Event("Keep"))}, "first"), 0);
  const std::string big(8193, 'x');
  const std::string over = Event("o", std::string(8192 - Event("o").size() + 1, ' '));
  const std::string rid = Event("a", "RECURRENCE-ID:20260105T080000Z\r\n");
  struct Case {
    const char* name;
    std::vector<DeviceCalendarOp> ops;
    const char* txid;
    bool booking;
    int code, index;
    const char* message;
  };
  const std::string noUid = "BEGIN:VEVENT\r\nDTSTART:20260105T080000Z\r\nEND:VEVENT\r\n";
  const std::string noStart = "BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n";
  const std::string longUid = Event(std::string(256, 'u'));
  const std::string nul = std::string("BEGIN:VEVENT\r\nUID:a\0", 21);
  const std::string latin1 = Event("a",
                                   "SUMMARY:K\xFC"
                                   "che\r\n");
  const std::string bas = Event("a", "X-VORN-SOURCE:BAS\r\n");
  const std::string chunk = Event("c", std::string(8000, ' ') + "\r\n");
  std::vector<DeviceCalendarOp> tooMany(513, Remove("a.ics"));
  std::vector<DeviceCalendarOp> tooLarge(17, Put("c.ics", chunk));
  // Forty COUNT rules from 1700 of about 3,770 periods each: the fourteenth passes the
  // calendar's 50000.
  std::vector<std::string> longNames;
  for (int i = 0; i < 40; ++i)
    longNames.push_back("l" + std::to_string(i) + ".ics");
  std::vector<DeviceCalendarOp> longCounts;
  for (int i = 0; i < 40; ++i)
    longCounts.push_back(
        Put(longNames[i].c_str(), "BEGIN:VEVENT\r\nUID:l" + std::to_string(i) +
                                      "\r\nDTSTART:17000101T090000\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=31;COUNT=2200\r\n"
                                      "END:VEVENT\r\n"));
  const Case cases[] = {
      {"invalid txid", {Put("a.ics", a)}, "a b", false, -1, -1, "invalid txid"},
      {"no txid", {Put("a.ics", a)}, nullptr, false, -1, -1, "txid required"},
      {"no operations", {}, "t1", false, -1, -1, "no operations"},
      {"513 operations", tooMany, "t1", false, -6, -1, "more than 512 operations"},
      {"131073 bytes", tooLarge, "t1", false, -6, -1, "more than 131072 bytes of .ics in one commit"},
      {"bad op",
       {Remove("a.ics"), DeviceCalendarOp{3, "a.ics", nullptr, 0, nullptr}},
       "t1",
       false,
       -1,
       1,
       "op must be put or remove"},
      {"local name in booking mode", {Put("a.ics", a)}, nullptr, true, -1, 0, "invalid BAS file name"},
      {"bas- name outside booking mode",
       {Put("Bas-a.ics", a)},
       "t1",
       false,
       -8,
       0,
       "bas- names are reserved for the booking system"},
      {"bad name", {Put("a b.ics", a)}, "t1", false, -1, 0, "invalid file name"},
      {"case clash with a file",
       {Put("A.ics", Event("A"))},
       "t1",
       false,
       -1,
       0,
       "the name differs only in case from another file"},
      {"case clash within the commit",
       {Put("n.ics", Event("n")), Put("N.ics", Event("N"))},
       "t1",
       false,
       -1,
       1,
       "the name differs only in case from another file"},
      {"ifMatch on a changed file",
       {Put("a.ics", a, "00000000-1")},
       "t1",
       false,
       -409,
       0,
       "the file has changed (ifMatch)"},
      {"ifMatch on a missing file",
       {Put("m.ics", Event("m"), "00000000-1")},
       "t1",
       false,
       -409,
       0,
       "the file does not exist (ifMatch)"},
      {"empty", {Put("e.ics", "")}, "t1", false, -1, 0, "empty .ics"},
      {"8193 bytes", {Put("b.ics", big)}, "t1", false, -6, 0, "file larger than 8192 bytes"},
      {"NUL byte", {Put("a.ics", nul)}, "t1", false, -1, 0, "the .ics is not UTF-8 text"},
      {"not UTF-8", {Put("a.ics", latin1)}, "t1", false, -1, 0, "the .ics is not UTF-8 text"},
      {"no VEVENT", {Put("a.ics", "BEGIN:VCALENDAR\r\n")}, "t1", false, -1, 0, "no complete VEVENT"},
      {"no DTSTART", {Put("a.ics", noStart)}, "t1", false, -1, 0, "no valid DTSTART"},
      {"long UID", {Put("a.ics", longUid)}, "t1", false, -1, 0, "UID too long"},
      {"no UID", {Put("a.ics", noUid)}, "t1", false, -1, 0, "UID required"},
      {"UID of another file", {Put("a.ics", Event("b"))}, "t1", false, -1, 0, "the UID does not match the file name"},
      {"override without RECURRENCE-ID",
       {Put("a~20260105.ics", a)},
       "t1",
       false,
       -1,
       0,
       "an override file (<key>~<stamp>.ics) needs a RECURRENCE-ID"},
      {"RECURRENCE-ID in a master",
       {Put("a.ics", rid)},
       "t1",
       false,
       -1,
       0,
       "a RECURRENCE-ID belongs in <key>~<stamp>.ics"},
      {"booking mark", {Put("a.ics", bas)}, "t1", false, -8, 0, "X-VORN-SOURCE:BAS is reserved for the booking system"},
      {"a COUNT that takes more periods than a walk may count",
       {Put("c.ics", Event("c", "RRULE:FREQ=MONTHLY;BYDAY=-1FR;COUNT=12\r\n")),
        Put("r.ics", Event("r", "RRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30;COUNT=2\r\n"))},
       "t1",
       false,
       -6,
       1,
       "RRULE COUNT needs more than 4000 periods"},
      {"COUNT rules that together take more periods than half a computation may walk", longCounts, "t1", false, -6, 13,
       "the RRULE COUNT rules of the calendar need more than 50000 periods"},
      {"booking override",
       {Put("bas-a.ics", Event("bas-a", "RECURRENCE-ID:20260105T080000Z\r\n"))},
       nullptr,
       true,
       -1,
       0,
       "a BAS event cannot be an override"},
  };
  const std::vector<std::string> before = Listing();
  const std::string meta = ReadFile(kDir + "/calendar.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeviceCalendarOp> ops = c.ops;
    EXPECT_EQ(DeviceCalendar_Commit(calendar_, ops.data(), static_cast<uint32_t>(ops.size()), c.txid, false, 0,
                                    c.booking, kRegion, &result_),
              c.code);
    EXPECT_EQ(result_.code, c.code);
    EXPECT_EQ(result_.index, c.index);
    EXPECT_STREQ(result_.message, c.message);
    EXPECT_EQ(result_.revision, 1u);
  }
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(ReadFile(kDir + "/calendar.json"), meta);
  // The tag of the file as it is now comes back with an ifMatch failure.
  char tag[DeviceCalendar_ETAG_SIZE];
  DeviceCalendar_EtagOf(a.data(), a.size(), tag);
  ASSERT_EQ(Commit({Put("a.ics", a, "00000000-1")}, "t1"), -409);
  EXPECT_STREQ(result_.etag, tag);
  EXPECT_EQ(DeviceCalendar_Commit(calendar_, nullptr, 0, "t", false, 0, false, kRegion, &result_), -1);
  EXPECT_EQ(DeviceCalendar_Commit(nullptr, nullptr, 0, "t", false, 0, false, kRegion, &result_), -1);
  EXPECT_STREQ(result_.message, "no calendar");
  std::vector<DeviceCalendarOp> ops = {Put("a.ics", a)};
  EXPECT_EQ(DeviceCalendar_Commit(calendar_, ops.data(), 1, "t1", true, 0, false, kRegion, &result_), -409);
  EXPECT_STREQ(result_.message, "the calendar has changed (ifRevision)");
  EXPECT_EQ(DeviceCalendar_Commit(calendar_, ops.data(), 1, "t1", true, 1, false, kRegion, &result_), 0);
  EXPECT_EQ(result_.revision, 2u);
}

TEST_F(CommitTest, FilesJournalAndMetadataOnDisk)
{
  const std::string a = Event("a"), ov = Event("a", "RECURRENCE-ID:20260105T080000Z\r\n");
  char tag[DeviceCalendar_ETAG_SIZE];
  DeviceCalendar_EtagOf(a.data(), a.size(), tag);
  // ifMatch sees the content an earlier operation of the same commit put; put then remove of
  // a new name leaves nothing.
  ASSERT_EQ(Commit({Put("a.ics", a), Put("a.ics", a, tag), Put("a~20260105T080000Z.ics", ov),
                    Put("gone.ics", Event("gone")), Remove("gone.ics")},
                   "tx:1"),
            0);
  EXPECT_EQ(result_.revision, 1u);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.ics", "a~20260105T080000Z.ics", "calendar.json"}));
  EXPECT_EQ(ReadFile(kDir + "/a.ics"), a);
  ASSERT_EQ(calendar_->count, 2u);
  EXPECT_EQ(calendar_->index[1].override, 1);
  EXPECT_EQ(calendar_->index[0].size, a.size());
  const std::string meta = ReadFile(kDir + "/calendar.json");
  EXPECT_NE(meta.find("\n \"revision\": 1,\n"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"txids\": [\n  {\n   \"txid\": \"tx:1\",\n   \"revision\": 1\n  }\n ]"), std::string::npos)
      << meta;

  // The journal a commit places, seen by cutting the commit right after its commit point.
  static int s_calls;
  s_calls = 0;
  s_calls = 0;
  const int cut = vorn_test::RunInChild([&] {
    g_File_AtomicStepHook = [](int step) {
      if (step == File_AtomicStep_FolderSync && ++s_calls == 2) _exit(7);
    };
    return Commit({Put("b.ics", Event("b")), Remove("a~20260105T080000Z.ics"), Remove("never.ics")}, "tx:2");
  });
  ASSERT_EQ(cut, 7);
  EXPECT_EQ(ReadFile(kDir + "/.journal"),
            "{\"txid\":\"tx:2\",\"revision\":2,\"renames\":[[\".t0\",\"b.ics\"],[\".tcal\",\"calendar.json\"]],"
            "\"removes\":[\"a~20260105T080000Z.ics\",\"never.ics\"]}");
  // This record did not write that journal: the next operation finishes it and reloads.
  log_.clear();
  uint64_t revision = 0;
  EXPECT_EQ(DeviceCalendar_QueryTx(calendar_, "tx:2", &revision), 0);
  EXPECT_EQ(revision, 2u);
  EXPECT_EQ(log_.count(std::string(kId) + ": a journal this calendar did not write is on disk, finished first"), 1);
  EXPECT_EQ(log_.count(kDir + ": finishing the interrupted commit tx:2"), 1);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.ics", "b.ics", "calendar.json"}));
  EXPECT_EQ(calendar_->revision, 2u);
  EXPECT_EQ(calendar_->count, 2u);
}

TEST_F(CommitTest, TxidsRepeatAndDeclaredUnknown)
{
  ASSERT_EQ(Commit({Put("a.ics", Event("a"))}, "app:1"), 0);
  ASSERT_EQ(Commit({Put("b.ics", Event("b"))}, "app:2"), 0);
  EXPECT_EQ(Commit({Put("c.ics", Event("c"))}, "app:1"), 1);
  EXPECT_EQ(result_.code, 1);
  EXPECT_EQ(result_.message, nullptr);
  EXPECT_EQ(result_.revision, 1u);
  Reopen();
  EXPECT_EQ(Commit({Put("c.ics", Event("c"))}, "app:1"), 1);
  EXPECT_EQ(result_.revision, 1u);
  EXPECT_FALSE(Exists(kDir + "/c.ics"));
  uint64_t revision = 0;
  EXPECT_EQ(DeviceCalendar_QueryTx(calendar_, "app:2", &revision), 0);
  EXPECT_EQ(revision, 2u);
  EXPECT_EQ(DeviceCalendar_QueryTx(calendar_, "a b", &revision), -1);
  EXPECT_EQ(DeviceCalendar_QueryTx(calendar_, "late", &revision), -2);
  EXPECT_EQ(DeviceCalendar_IsBurnedTx(calendar_, "late"), 1);
  EXPECT_EQ(Commit({Put("c.ics", Event("c"))}, "late"), -10);
  EXPECT_STREQ(result_.message, "txid was declared unknown");
  // The set lives in the record only: a new record (a restart) has it empty.
  Reopen();
  EXPECT_EQ(Commit({Put("c.ics", Event("c"))}, "late"), 0);
  // The ring keeps the last 32 txids; the set the last 32 hashes.
  for (int i = 0; i < 33; ++i)
    ASSERT_EQ(
        Commit({Put("r.ics", Event("r", "SUMMARY:" + std::to_string(i) + "\r\n"))}, ("r" + std::to_string(i)).c_str()),
        0);
  EXPECT_EQ(calendar_->txidCount, 32u);
  EXPECT_EQ(DeviceCalendar_FindTx(calendar_, "r0", &revision), -2);
  Reopen();
  EXPECT_EQ(calendar_->txidCount, 32u);
  EXPECT_EQ(DeviceCalendar_FindTx(calendar_, "r32", &revision), 0);
  for (int i = 0; i < 33; ++i)
    EXPECT_EQ(DeviceCalendar_QueryTx(calendar_, ("u" + std::to_string(i)).c_str(), &revision), -2);
  EXPECT_EQ(DeviceCalendar_IsBurnedTx(calendar_, "u0"), 0);
  EXPECT_EQ(DeviceCalendar_IsBurnedTx(calendar_, "u32"), 1);
}

TEST_F(CommitTest, FileLimitCountsAddsAndRemovals)
{
  for (int i = 0; i < 512; ++i)
    WriteFile(kDir + "/e" + std::to_string(i) + ".ics", Event("e" + std::to_string(i)));
  Reopen();
  ASSERT_EQ(calendar_->count, 512u);
  EXPECT_EQ(Commit({Put("new.ics", Event("new"))}), -6);
  EXPECT_STREQ(result_.message, "more than 512 files in the calendar");
  EXPECT_EQ(Commit({Put("new.ics", Event("new")), Remove("e7.ics")}), 0);
  EXPECT_EQ(calendar_->count, 512u);
  EXPECT_GE(DeviceCalendar_Find(calendar_, "new.ics"), 0);
}

TEST_F(CommitTest, InjectedFaults)
{
  ASSERT_EQ(Commit({Put("a.ics", Event("a"))}, "t0"), 0);
  // A scratch write that fails before the commit point: nothing changes.
  static std::string s_blocker;
  s_blocker = kDir + "/.t0";
  g_File_AtomicStepHook = [](int step) {
    if (step == File_AtomicStep_Open) mkdir(s_blocker.c_str(), 0700);
  };
  EXPECT_EQ(Commit({Put("b.ics", Event("b"))}, "t1"), -7);
  EXPECT_STREQ(result_.message, "the calendar could not be written");
  g_File_AtomicStepHook = nullptr;
  rmdir(s_blocker.c_str());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.ics", "calendar.json"}));
  EXPECT_EQ(calendar_->revision, 1u);

  // No memory for the new index name.
  g_WAllocator_FailHook = [](size_t size) { return size == sizeof("b.ics"); };
  EXPECT_EQ(Commit({Put("b.ics", Event("b"))}, "t1"), -4);
  EXPECT_STREQ(result_.message, "out of memory");
  EXPECT_EQ(result_.index, -1);
  g_WAllocator_FailHook = nullptr;

  // Decided but not applied (the target is a folder that is not empty): the commit stands
  // and is finished before the next operation.
  ASSERT_EQ(mkdir((kDir + "/c.ics").c_str(), 0700), 0);
  WriteFile(kDir + "/c.ics/x", "x");
  log_.clear();
  EXPECT_EQ(Commit({Put("c.ics", Event("c"))}, "t2"), 0);
  EXPECT_EQ(calendar_->journalPending, 1);
  EXPECT_EQ(log_.count(std::string(kId) + ": applying the journal failed, retrying once"), 1);
  EXPECT_EQ(log_.count(std::string(kId) + ": commit t2 is decided but its journal could not be finished (-7); it is "
                                          "finished before the next operation"),
            1);
  uint64_t revision = 0;
  EXPECT_EQ(DeviceCalendar_QueryTx(calendar_, "t2", &revision), 0);  // the ring holds it already
  // While the journal cannot be finished, settling fails and every commit with it.
  EXPECT_EQ(Commit({Put("d.ics", Event("d"))}, "t3"), -7);
  EXPECT_STREQ(result_.message, "an earlier commit could not be finished on disk; nothing was changed");
  std::remove((kDir + "/c.ics/x").c_str());
  rmdir((kDir + "/c.ics").c_str());
  EXPECT_EQ(Commit({Put("d.ics", Event("d"))}, "t3"), 0);
  EXPECT_EQ(calendar_->journalPending, 0);
  EXPECT_EQ(ReadFile(kDir + "/c.ics"), Event("c"));
  EXPECT_EQ(result_.revision, 3u);
}

TEST_F(CommitTest, RecoveryOfFolderStates)
{
  ASSERT_EQ(Commit({Put("a.ics", Event("a"))}, "t0"), 0);
  DeviceCalendar_Dispose(calendar_);
  calendar_ = nullptr;
  const std::string meta = ReadFile(kDir + "/calendar.json");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written before reopening
    bool removeMeta;
    std::vector<std::string> listing;
    uint64_t revision;
    const char* logged;
  } cases[] = {
      {"scratch of a commit cut before its point",
       {{".t0", Event("b")}, {".tcal", "{}"}, {".jtmp", "{}"}},
       false,
       {"a.ics", "calendar.json"},
       1,
       ": removing the leftover .t0 of an interrupted write"},
      {"calendar.tmp without calendar.json",
       {{"calendar.tmp", meta}},
       true,
       {"a.ics", "calendar.json"},
       1,
       ": calendar.json restored from calendar.tmp"},
      {"torn calendar.tmp without calendar.json",
       {{"calendar.tmp", meta.substr(0, 20)}},
       true,
       {"a.ics", "calendar.json"},
       0,
       ": removing the leftover calendar.tmp of an interrupted write"},
      {"calendar.tmp beside calendar.json",
       {{"calendar.tmp", "{\"x\": 1}"}},
       false,
       {"a.ics", "calendar.json"},
       1,
       ": removing the leftover calendar.tmp"},
      {"unreadable journal",
       {{".journal", "{"}, {".t0", "x"}},
       false,
       {"a.ics", "calendar.json"},
       1,
       ": unreadable journal removed"},
      {"journal over its size limit",
       {{".journal", std::string(DeviceCalendar_MAX_JOURNAL + 1, ' ')}},
       false,
       {"a.ics", "calendar.json"},
       1,
       ": unreadable journal removed"},
      {"malformed journal",
       {{".journal", "{\"renames\":[[\"x\",\"a.ics\"]],\"removes\":[]}"}},
       false,
       {"a.ics", "calendar.json"},
       1,
       ": malformed journal removed"},
      {"journal removing calendar.json",
       {{".journal", "{\"renames\":[],\"removes\":[\"calendar.json\"]}"}},
       false,
       {"a.ics", "calendar.json"},
       1,
       ": malformed journal removed"},
      {"placed journal with half its renames done",
       {{".journal",
         "{\"txid\":null,\"revision\":2,\"renames\":[[\".t0\",\"b.ics\"],[\".t1\",\"c.ics\"]],"
         "\"removes\":[\"a.ics\"]}"},
        {"b.ics", Event("b")},
        {".t1", Event("c")}},
       false,
       {"b.ics", "c.ics", "calendar.json"},
       1,
       ": finishing the interrupted commit -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kDir + "/calendar.json", meta);
    WriteFile(kDir + "/a.ics", Event("a"));
    for (const std::string& name : Listing())
      if (name != "a.ics" && name != "calendar.json") std::remove((kDir + "/" + name).c_str());
    if (c.removeMeta) std::remove((kDir + "/calendar.json").c_str());
    for (const auto& [name, content] : c.files)
      WriteFile(kDir + "/" + name, content);
    log_.clear();
    Reopen();
    EXPECT_EQ(Listing(), c.listing);
    EXPECT_EQ(calendar_->revision, c.revision);
    EXPECT_EQ(log_.count(kDir + c.logged), 1);
    DeviceCalendar_Dispose(calendar_);
    calendar_ = nullptr;
  }
  EXPECT_EQ(DeviceCalendar_Recover("bad"), -1);
  EXPECT_EQ(DeviceCalendar_Recover("0a1b2c3d-0000-4000-8000-0000000000ff"), 0);
}

// While the descriptor table is full nothing can be judged: recovery, settling, opening and
// the scan fail and leave the folder as it is; a decided commit is finished once descriptors
// are free again.
TEST_F(CommitTest, FullDescriptorTableLeavesTheFolderForTheNextTry)
{
  ASSERT_EQ(Commit({Put("a.ics", Event("a"))}, "t0"), 0);
  // Decided and applied in part: b.ics is a folder that is not empty, so its rename fails.
  ASSERT_EQ(mkdir((kDir + "/b.ics").c_str(), 0700), 0);
  WriteFile(kDir + "/b.ics/x", "x");
  const std::string a2 = Event("a", "SUMMARY:new\r\n");
  ASSERT_EQ(Commit({Put("a.ics", a2), Put("b.ics", Event("b"))}, "t1"), 0);
  ASSERT_EQ(calendar_->journalPending, 1);
  std::remove((kDir + "/b.ics/x").c_str());
  rmdir((kDir + "/b.ics").c_str());
  WriteFile(kDir + "/.t7", "leftover");
  const std::vector<std::string> decided = {".journal", ".t1", ".t7", ".tcal", "a.ics", "calendar.json"};
  ASSERT_EQ(Listing(), decided);
  // Results are checked once the descriptors are back: a failure report needs some.
  int settled = 0, recovered = 0, opened = 0;
  DeviceCalendar* other = nullptr;
  {
    vorn_test::DescriptorsExhausted full;
    settled = DeviceCalendar_Settle(calendar_, 0);
    recovered = DeviceCalendar_RecoverDir(kDir.c_str());
    opened = DeviceCalendar_Open(kId, "Room", 1, &other);
  }
  EXPECT_EQ(settled, -7);
  EXPECT_EQ(recovered, -7);
  EXPECT_EQ(opened, -7);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(Listing(), decided);
  EXPECT_EQ(calendar_->journalPending, 1);

  EXPECT_EQ(DeviceCalendar_Settle(calendar_, 0), 0);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.ics", "b.ics", "calendar.json"}));
  EXPECT_EQ(ReadFile(kDir + "/a.ics"), a2);
  EXPECT_EQ(ReadFile(kDir + "/b.ics"), Event("b"));
  Reopen();
  uint64_t revision = 0;
  EXPECT_EQ(DeviceCalendar_FindTx(calendar_, "t1", &revision), 0);
  EXPECT_EQ(revision, 2u);
  EXPECT_EQ(calendar_->revision, 2u);

  // The folder can be listed but its files not opened: the scan fails rather than leave them
  // out of the index.
  int scanned = 0;
  {
    vorn_test::DescriptorsExhausted oneFree(1);
    scanned = DeviceCalendar_Scan(calendar_);
  }
  EXPECT_EQ(scanned, -7);
  EXPECT_EQ(DeviceCalendar_Scan(calendar_), 0);
  EXPECT_EQ(calendar_->count, 2u);
}

// New event files are made durable together before the journal seals them: one sync of the
// file system, or each file's own sync when that fails; the syncs of the seal stay.
TEST_F(CommitTest, ScratchFilesAreSyncedTogetherBeforeTheSeal)
{
  static int s_syncs;
  g_File_AtomicStepHook = [](int step) {
    s_syncs += step == File_AtomicStep_Sync || step == File_AtomicStep_FolderSync;
  };
  struct Row {
    int files;
    bool fileSystemSyncFails;
  };
  const Row rows[] = {{1, false}, {512, false}, {512, true}};
  const auto fileSystemSync = g_DeviceCalendar_SyncFileSystem;
  std::vector<int> syncs;
  std::vector<std::string> names;
  for (int i = 0; i < 512; ++i)
    names.push_back("f" + std::to_string(i) + ".ics");
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(std::to_string(rows[r].files) + (rows[r].fileSystemSyncFails ? " files, fallback" : " files"));
    std::vector<DeviceCalendarOp> ops;
    for (int i = 0; i < rows[r].files; ++i)
      ops.push_back(Put(names[i].c_str(), Event("f" + std::to_string(i), "SUMMARY:" + std::to_string(r) + "\r\n")));
    if (rows[r].fileSystemSyncFails) g_DeviceCalendar_SyncFileSystem = [](int) { return errno = EIO, -1; };
    s_syncs = 0;
    const int rc = Commit(ops, ("s" + std::to_string(r)).c_str());
    g_DeviceCalendar_SyncFileSystem = fileSystemSync;
    ASSERT_EQ(rc, 0);
    syncs.push_back(s_syncs);
    EXPECT_EQ(ReadFile(kDir + "/f0.ics"), Event("f0", "SUMMARY:" + std::to_string(r) + "\r\n"));
    EXPECT_EQ(Listing().size(), (r == 0 ? 1u : 512u) + 1);  // and "calendar.json", no scratch file
  }
  EXPECT_EQ(syncs[1], syncs[0]);
  EXPECT_LE(syncs[0], 8);
  EXPECT_EQ(syncs[2], syncs[1] + 512);
}

// A commit cut at every file step in a child process, then reopened: complete or vanished.
TEST_F(CommitTest, CommitCutAtEveryStepCompletesOrVanishes)
{
  const std::string a2 = Event("a", "SUMMARY:new\r\n");
  ASSERT_EQ(Commit({Put("a.ics", Event("a")), Put("b.ics", Event("b"))}, "t0"), 0);
  DeviceCalendar_Dispose(calendar_);
  calendar_ = nullptr;
  const std::string oldMeta = ReadFile(kDir + "/calendar.json");
  static int s_cut, s_calls;
  int completed = 0, vanished = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    s_cut = step;
    s_calls = 0;
    const int status = vorn_test::RunInChild([&] {
      g_File_AtomicStepHook = [](int) {
        if (++s_calls == s_cut) _exit(100);
      };
      DeviceCalendar* calendar = nullptr;
      if (DeviceCalendar_Open(kId, "Room", 1, &calendar) != 0) return 1;
      std::vector<DeviceCalendarOp> ops = {Put("a.ics", a2), Put("c.ics", Event("c")), Remove("b.ics")};
      const int rc = DeviceCalendar_Commit(calendar, ops.data(), 3, "cut", false, 0, false, kRegion, nullptr);
      DeviceCalendar_Dispose(calendar);
      return rc == 0 ? 0 : 2;
    });
    ASSERT_TRUE(status == 100 || status == 0) << status;
    Reopen();
    const std::vector<std::string> listing = Listing();
    uint64_t revision = 0;
    if (DeviceCalendar_FindTx(calendar_, "cut", &revision) == 0) {
      ++completed;
      EXPECT_EQ(listing, (std::vector<std::string>{"a.ics", "c.ics", "calendar.json"}));
      EXPECT_EQ(ReadFile(kDir + "/a.ics"), a2);
      EXPECT_EQ(calendar_->revision, 2u);
      EXPECT_EQ(revision, 2u);
    } else {
      ++vanished;
      EXPECT_EQ(listing, (std::vector<std::string>{"a.ics", "b.ics", "calendar.json"}));
      EXPECT_EQ(ReadFile(kDir + "/a.ics"), Event("a"));
      EXPECT_EQ(calendar_->revision, 1u);
    }
    // Start the next cut from the old state.
    DeviceCalendar_Dispose(calendar_);
    calendar_ = nullptr;
    std::remove((kDir + "/c.ics").c_str());
    WriteFile(kDir + "/a.ics", Event("a"));
    WriteFile(kDir + "/b.ics", Event("b"));
    WriteFile(kDir + "/calendar.json", oldMeta);
    if (status == 0) break;
    ASSERT_LT(step, 200);
  }
  EXPECT_GT(completed, 1);
  EXPECT_GT(vanished, 10);
}

}  // namespace
