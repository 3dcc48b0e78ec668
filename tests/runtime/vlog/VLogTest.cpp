#include "Libs/Platform.h"
#include "Libs/Serial.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/VLog/VLog_Sink_RamRing.h"
#include "Libs/VLog/VLog_Sink_Stdout.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

// 2026-03-05 07:08:09.042 UTC
constexpr int64_t k_wall = 1772694489042;

struct Captured {
  int level;
  std::string tag;
  std::string text;
  bool raw;
};

std::vector<Captured> s_captured;

void CaptureWrite(VLog_Sink*, const VLogRecord* r)
{
  s_captured.push_back({r->level, r->tag ? r->tag : "", std::string(r->text, r->length), r->tag == nullptr});
}

VLog_Sink s_capture = {"capture", VLOG_LEVEL_TRC, CaptureWrite, nullptr, nullptr};

// A fresh log with no sinks, both clocks by hand.
class VLogTest : public testing::Test {
protected:
  void SetUp() override
  {
    VLog_Shutdown();
    VLog_Initialize();
    s_captured.clear();
    s_capture.min_level = VLOG_LEVEL_TRC;
  }
  void TearDown() override { VLog_Shutdown(); }

  vorn_test::ManualClock clock_{k_wall, 5000};
};

VLogRecord MakeRecord(int level, const char* tag, const char* text, const char* file = nullptr, uint16_t line = 0)
{
  VLogRecord r{};
  r.wall_ms = k_wall;
  r.level = level;
  r.tag = tag;
  r.text = text;
  r.length = text ? static_cast<uint16_t>(std::strlen(text)) : 0;
  r.file = file;
  r.line = line;
  return r;
}

std::string Format(const VLogRecord& r, size_t size = VLOG_LINE_SIZE)
{
  std::vector<char> buf(size + 1, '#');
  const size_t n = VLog_FormatLine(&r, buf.data(), size);
  EXPECT_EQ(buf[n], '\0');
  return std::string(buf.data(), n);
}

}  // namespace

TEST_F(VLogTest, LevelTextsRoundTripAndUnknownLevelsPrintAsQuestionMarks)
{
  const char* texts[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "OFF"};
  for (int level = 0; level < 7; ++level) {
    EXPECT_STREQ(VLog_LevelString(level), texts[level]);
    int parsed = -1;
    EXPECT_EQ(VLog_LevelFromString(texts[level], &parsed), 0);
    EXPECT_EQ(parsed, level);
  }
  EXPECT_STREQ(VLog_LevelString(7), "???");
  EXPECT_STREQ(VLog_LevelString(-1), "???");

  int parsed = 42;
  for (const char* bad : {"wrn", "Wrn", "WRN ", "", "WARN"}) {
    EXPECT_EQ(VLog_LevelFromString(bad, &parsed), -1) << bad;
  }
  EXPECT_EQ(parsed, 42);
  EXPECT_EQ(VLog_LevelFromString(nullptr, &parsed), -1);
  EXPECT_EQ(VLog_LevelFromString("WRN", nullptr), -1);
  EXPECT_EQ(VLog_GetCompileLevel(), 3);
}

TEST_F(VLogTest, FilterUsesTheGivenGlobalLevelAndOverridesOfTheVeryTagConstant)
{
  static const char tagA[] = "Service";
  static const char tagCopy[] = "Service";
  EXPECT_EQ(VLog_GetGlobalLevel(), 0);
  EXPECT_TRUE(VLog_ShouldLog(VLOG_LEVEL_TRC, tagA));

  // The log filters with the level it is given, also one below WRN.
  VLog_SetGlobalLevel(VLOG_LEVEL_INF);
  EXPECT_FALSE(VLog_ShouldLog(VLOG_LEVEL_DBG, nullptr));
  EXPECT_TRUE(VLog_ShouldLog(VLOG_LEVEL_INF, nullptr));

  VLog_SetTagLevel(tagA, VLOG_LEVEL_ERR);
  EXPECT_FALSE(VLog_ShouldLog(VLOG_LEVEL_WRN, tagA));
  EXPECT_TRUE(VLog_ShouldLog(VLOG_LEVEL_ERR, tagA));
  // An equal text in another constant is not that tag: the global level decides.
  EXPECT_TRUE(VLog_ShouldLog(VLOG_LEVEL_WRN, tagCopy));
  // Setting through an equal text replaces the existing override.
  VLog_SetTagLevel(tagCopy, VLOG_LEVEL_TRC);
  EXPECT_TRUE(VLog_ShouldLog(VLOG_LEVEL_DBG, tagA));

  VLog_SetGlobalLevel(VLOG_LEVEL_OFF);
  for (int level = 0; level <= 5; ++level)
    EXPECT_FALSE(VLog_ShouldLog(level, nullptr)) << level;
}

TEST_F(VLogTest, AtMost32TagOverridesAreKept)
{
  static char tags[33][16];
  for (int i = 0; i < 33; ++i) {
    std::snprintf(tags[i], sizeof tags[i], "t%d", i);
    VLog_SetTagLevel(tags[i], VLOG_LEVEL_FTL);
  }
  EXPECT_FALSE(VLog_ShouldLog(VLOG_LEVEL_ERR, tags[31]));
  EXPECT_TRUE(VLog_ShouldLog(VLOG_LEVEL_ERR, tags[32]));
}

TEST_F(VLogTest, FormatLineMatchesTheLineFormat)
{
  struct Case {
    VLogRecord record;
    const char* expected;
  };
  const Case cases[] = {
      {MakeRecord(4, "Service", "x", "Libs/Services/Service", 470),
       "{2026-03-05 07:08:09.042}{ERR}{Service} x (Libs/Services/Service:470)"},
      {MakeRecord(3, nullptr, "no tag", "a", 1), "{2026-03-05 07:08:09.042}{WRN}{-} no tag (a:1)"},
      {MakeRecord(2, "T", "below WRN has no source", "a", 1),
       "{2026-03-05 07:08:09.042}{INF}{T} below WRN has no source"},
      {MakeRecord(4, "T", "no source file"), "{2026-03-05 07:08:09.042}{ERR}{T} no source file"},
      {MakeRecord(9, "T", nullptr, "f", 2), "{2026-03-05 07:08:09.042}{???}{T}  (f:2)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Format(c.record), c.expected);

  VLogRecord epoch = MakeRecord(3, "T", "t");
  epoch.wall_ms = 0;
  EXPECT_EQ(Format(epoch), "{1970-01-01 00:00:00.000}{WRN}{T} t");
}

TEST_F(VLogTest, FormatLineCutsToTheBuffer)
{
  const VLogRecord r = MakeRecord(4, "Service", "x", "Libs/Services/Service", 470);
  const std::string full = "{2026-03-05 07:08:09.042}{ERR}{Service} x (Libs/Services/Service:470)";
  // Cut inside the main text: no room for the suffix.
  EXPECT_EQ(Format(r, 20), full.substr(0, 19));
  // Cut inside the suffix.
  EXPECT_EQ(Format(r, 50), full.substr(0, 49));
  EXPECT_EQ(Format(r, full.size() + 1), full);

  char buf[4] = "abc";
  EXPECT_EQ(VLog_FormatLine(&r, buf, 0), 0u);
  EXPECT_EQ(VLog_FormatLine(&r, nullptr, 10), 0u);
  EXPECT_EQ(VLog_FormatLine(nullptr, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
}

TEST_F(VLogTest, WriteFormatsOnceCutsAt1023AndHonoursSinkOrderAndMinimumLevels)
{
  std::vector<std::string> order;
  static std::vector<std::string>* s_order;
  s_order = &order;
  static VLog_Sink first = {"first", VLOG_LEVEL_ERR, [](VLog_Sink*, const VLogRecord*) { s_order->push_back("first"); },
                            nullptr, nullptr};
  static VLog_Sink second = {"second", VLOG_LEVEL_TRC,
                             [](VLog_Sink*, const VLogRecord*) { s_order->push_back("second"); }, nullptr, nullptr};
  VLog_AddSink(&first);
  VLog_AddSink(&second);
  VLog_AddSink(&first);  // already in the list
  VLog_AddSink(&s_capture);
  VLog_AddSink(nullptr);

  VLog_Write(VLOG_LEVEL_ERR, "T", "f", 1, "%s", std::string(2000, 'a').c_str());
  VLog_Write(VLOG_LEVEL_WRN, "T", "f", 1, "v=%d", 7);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "second"}));
  ASSERT_EQ(s_captured.size(), 2u);
  EXPECT_EQ(s_captured[0].text, std::string(1023, 'a'));
  EXPECT_EQ(s_captured[1].text, "v=7");

  // A write before initialisation reaches nobody.
  VLog_Shutdown();
  VLog_Write(VLOG_LEVEL_ERR, "T", "f", 1, "lost");
  EXPECT_EQ(s_captured.size(), 2u);
}

TEST_F(VLogTest, LogCallFromInsideASinkLeavesTheDeliveredRecordIntact)
{
  // A sink that logs while it takes a record, as a sink hitting a file error would.
  static VLog_Sink nesting = {"nesting", VLOG_LEVEL_TRC,
                              [](VLog_Sink*, const VLogRecord* r) {
                                if (std::string(r->text) != "nested")
                                  VLog_Write(VLOG_LEVEL_ERR, "Inner", "f", 2, "nested");
                              },
                              nullptr, nullptr};
  VLog_AddSink(&nesting);
  VLog_AddSink(&s_capture);

  VLog_Write(VLOG_LEVEL_ERR, "Outer", "f", 1, "outer record %d", 1);
  ASSERT_EQ(s_captured.size(), 2u);
  EXPECT_EQ(s_captured[0].tag, "Inner");
  EXPECT_EQ(s_captured[0].text, "nested");
  EXPECT_EQ(s_captured[1].tag, "Outer");
  EXPECT_EQ(s_captured[1].text, "outer record 1");
}

TEST_F(VLogTest, VlogMacroSkipsFilteredAndBelowCompileLevelCallsAndNamesTheSource)
{
  VLog_AddSink(&s_capture);
  VLOG(VLOG_LEVEL_INF, "T", "not compiled in");
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  VLOG(VLOG_LEVEL_WRN, "T", "filtered");
  VLOG(VLOG_LEVEL_ERR, "T", "kept %d", 3);
  ASSERT_EQ(s_captured.size(), 1u);
  EXPECT_EQ(s_captured[0].text, "kept 3");
  // Outside src/ the path stays whole, without its extension.
  EXPECT_TRUE(std::string_view(VLOG_FILE).ends_with("/tests/runtime/vlog/VLogTest")) << VLOG_FILE;
}

// A device that stays absent is retried every few seconds; its line comes once a minute, the
// next one counting what was dropped.
TEST_F(VLogTest, AnAbsentSerialPortIsLoggedOncePerRetryInterval)
{
  vorn_test::TempRoot root;
  VLog_AddSink(&s_capture);
  Serial serial;
  ASSERT_EQ(Serial_Initialize(&serial, "/dev/ttyUSB9", 115200, 'N', 8, 1), 0);
  const auto opened = [&] {
    return std::count_if(s_captured.begin(), s_captured.end(),
                         [](const Captured& c) { return c.text.find("\"/dev/ttyUSB9\" failed") != std::string::npos; });
  };
  for (int i = 0; i < 10; ++i) {  // ten retries, 6 s apart
    EXPECT_EQ(Serial_Open(&serial), -1);
    clock_.advance(6000);
  }
  EXPECT_EQ(opened(), 1);
  clock_.advance(VLOG_RETRY_INTERVAL_MS);
  EXPECT_EQ(Serial_Open(&serial), -1);
  EXPECT_EQ(opened(), 2);
  EXPECT_EQ(s_captured[s_captured.size() - 2].text, "(9 similar lines suppressed)");
  Serial_Dispose(&serial);
}

TEST_F(VLogTest, StdoutSinkEndsEveryLineWithCrLfOnce)
{
  VLog_Sink_Stdout_Initialize(VLOG_LEVEL_TRC);
  testing::internal::CaptureStdout();
  VLog_Write(VLOG_LEVEL_WRN, "T", "f", 3, "hello");
  VLogRecord raw = MakeRecord(VLOG_LEVEL_INF, nullptr, "stored line\r\n");
  VLog_Sink_Stdout_Write(&g_VLog_Sink_Stdout, &raw);
  raw = MakeRecord(VLOG_LEVEL_INF, nullptr, "stored line 2");
  VLog_Sink_Stdout_Write(&g_VLog_Sink_Stdout, &raw);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{2026-03-05 07:08:09.042}{WRN}{T} hello (f:3)\r\nstored line\r\nstored line 2\r\n");
}

// The log's flush hands what standard output still buffers to its file: a process that an
// exit-time check ends without the stream's own flush keeps its last lines.
TEST_F(VLogTest, FlushingTheLogEmptiesTheStdoutBuffer)
{
  vorn_test::TempRoot root;
  VLog_Sink_Stdout_Initialize(VLOG_LEVEL_TRC);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  VLog_Write(VLOG_LEVEL_WRN, "T", "f", 3, "last words");
  VLog_FlushAll();
  const std::string flushed = vorn_test::ReadFile("stdout.txt");
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  EXPECT_EQ(flushed, "{2026-03-05 07:08:09.042}{WRN}{T} last words (f:3)\r\n");
}

TEST_F(VLogTest, RamRingKeepsOnlyTheNewestWholeRecordsAndReplaysThemAsRaw)
{
  VLog_Sink_RamRing_Initialize(VLOG_LEVEL_TRC);
  // Each line: 34-byte prefix + 5 digits, 42 bytes with its header; 10240 / 42 = 243.
  for (int i = 0; i < 5000; ++i)
    VLog_Write(VLOG_LEVEL_INF, "T", "f", 1, "%05d", i);
  EXPECT_EQ(VLog_Sink_RamRing_Count(), 243u);
  EXPECT_EQ(VLog_Sink_RamRing_DroppedCount(), 5000u - 243u);

  VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
  VLog_Write(VLOG_LEVEL_ERR, "T", nullptr, 1, "last");
  VLog_AddSink(&s_capture);
  s_captured.clear();
  VLog_Sink_RamRing_Dump(&s_capture, VLOG_LEVEL_INF);
  // The ERR line pushed out one more of the oldest.
  ASSERT_EQ(s_captured.size(), 243u);
  EXPECT_EQ(s_captured.front().text, "{2026-03-05 07:08:09.042}{INF}{T} 04758");
  EXPECT_TRUE(s_captured.front().raw);
  EXPECT_EQ(s_captured.back().text, "{2026-03-05 07:08:09.042}{ERR}{T} last");
  EXPECT_EQ(s_captured.back().level, VLOG_LEVEL_ERR);

  s_captured.clear();
  VLog_Sink_RamRing_Dump(&s_capture, VLOG_LEVEL_ERR);
  ASSERT_EQ(s_captured.size(), 1u);
}

// The file sink in a temporary working folder.
class VLogFileTest : public VLogTest {
protected:
  void SetUp() override
  {
    VLogTest::SetUp();
    VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  }
  void TearDown() override
  {
    VLogTest::TearDown();
    VLog_Sink_File_Initialize(VLOG_LEVEL_INF);  // closes the file before the folder goes
    VLog_Shutdown();
  }
  std::string Current() const { return vorn_test::ReadFile(root_.work() + "/V_cur.log"); }

  vorn_test::TempRoot root_;
};

TEST_F(VLogFileTest, LinesBelowErrWaitFor30SecondsErrFlushesAtOnce)
{
  VLog_Write(VLOG_LEVEL_WRN, "T", "f", 1, "first");
  VLog_Write(VLOG_LEVEL_DBG, "T", "f", 1, "below the sink's level");
  EXPECT_FALSE(vorn_test::Exists("V_cur.log"));
  clock_.advance(29999);
  VLog_Sink_File_Work(static_cast<uint64_t>(Platform_MonotonicMS()));
  EXPECT_FALSE(vorn_test::Exists("V_cur.log"));
  clock_.advance(1);
  VLog_Sink_File_Work(static_cast<uint64_t>(Platform_MonotonicMS()));
  EXPECT_EQ(Current(), "{2026-03-05 07:08:09.042}{WRN}{T} first (f:1)\n");

  VLog_Write(VLOG_LEVEL_WRN, "T", "f", 2, "second");
  VLog_Write(VLOG_LEVEL_ERR, "T", "f", 3, "third");
  EXPECT_NE(Current().find("second (f:2)\n{"), std::string::npos);
  EXPECT_NE(Current().find("third (f:3)\n"), std::string::npos);

  VLog_Write(VLOG_LEVEL_INF, "T", "f", 4, "fourth");
  VLog_FlushAll();
  EXPECT_NE(Current().find("} fourth\n"), std::string::npos);
}

TEST_F(VLogFileTest, AWriteAfter30SecondsFlushesAndAFullBufferFlushesFirst)
{
  VLog_Write(VLOG_LEVEL_WRN, "T", nullptr, 1, "a");
  clock_.advance(30000);
  VLog_Write(VLOG_LEVEL_WRN, "T", nullptr, 1, "b");
  EXPECT_EQ(Current(), "{2026-03-05 07:08:09.042}{WRN}{T} a\n{2026-03-05 07:08:39.042}{WRN}{T} b\n");

  // 2000 characters reach the file cut to the 1152-byte line buffer, suffix included.
  for (int i = 0; i < 8; ++i)
    VLog_Write(VLOG_LEVEL_WRN, "T", "f", 1, "%s", std::string(2000, 'x').c_str());
  const std::string text = Current();
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(lines, 2u + 7u) << "the eighth line did not fit and flushed the seven before it";
  EXPECT_NE(text.find(std::string(1023, 'x') + " (f:1)\n"), std::string::npos);
}

TEST_F(VLogFileTest, LinesLostWhileTheFileCannotBeOpenedAreAnnouncedOnce)
{
  std::filesystem::create_directory("V_cur.log");
  for (int i = 0; i < 300; ++i)
    VLog_Write(VLOG_LEVEL_WRN, "T", nullptr, 1, "%05d", i);
  // 300 lines of 40 bytes do not fit in 8192: the first 204 were lost.
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), 204u * 40u);
  VLog_Write(VLOG_LEVEL_ERR, "T", nullptr, 1, "still closed");
  std::filesystem::remove("V_cur.log");

  clock_.advance(30000);
  VLog_Sink_File_Work(static_cast<uint64_t>(Platform_MonotonicMS()));
  const std::string text = Current();
  EXPECT_EQ(text.rfind("--- VLog: ~8160 bytes of buffered log lines lost here ---\n", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("} 00204\n"), std::string::npos);
  EXPECT_EQ(text.find("} 00203\n"), std::string::npos);

  VLog_Write(VLOG_LEVEL_ERR, "T", nullptr, 1, "after");
  EXPECT_EQ(Current().find("--- VLog", 1), std::string::npos) << "announced once";
}

TEST_F(VLogFileTest, TheTimedFlushRetries30SecondsAfterAFailedOpen)
{
  std::filesystem::create_directory("V_cur.log");
  VLog_Write(VLOG_LEVEL_WRN, "T", nullptr, 1, "kept");
  clock_.advance(30000);
  VLog_Sink_File_Work(static_cast<uint64_t>(Platform_MonotonicMS()));
  std::filesystem::remove("V_cur.log");
  clock_.advance(29999);
  VLog_Sink_File_Work(static_cast<uint64_t>(Platform_MonotonicMS()));
  EXPECT_FALSE(vorn_test::Exists("V_cur.log"));
  clock_.advance(1);
  VLog_Sink_File_Work(static_cast<uint64_t>(Platform_MonotonicMS()));
  EXPECT_NE(Current().find("} kept\n"), std::string::npos);
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), 0u);
}

TEST_F(VLogFileTest, ALargeFileRotatesToPrevReplacingTheOlderOne)
{
  vorn_test::WriteFile(root_.work() + "/V_prev.log", "old\n");
  vorn_test::WriteFile(root_.work() + "/V_cur.log", std::string(1048576, 'c'));
  VLog_Write(VLOG_LEVEL_ERR, "T", nullptr, 1, "fresh");
  EXPECT_EQ(std::filesystem::file_size("V_prev.log"), 1048576u);
  EXPECT_EQ(Current(), "{2026-03-05 07:08:09.042}{ERR}{T} fresh\n");

  // Growing past the limit by writing rotates after the flush.
  vorn_test::WriteFile(root_.work() + "/V_cur.log", std::string(1048500, 'd'));
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLog_Write(VLOG_LEVEL_ERR, "T", nullptr, 1, "%s", std::string(100, 'e').c_str());
  EXPECT_EQ(std::filesystem::file_size("V_prev.log"), 1048500u + 135u);
  VLog_Write(VLOG_LEVEL_ERR, "T", nullptr, 1, "next");
  EXPECT_EQ(Current(), "{2026-03-05 07:08:09.042}{ERR}{T} next\n");
}

TEST_F(VLogFileTest, WhenRotationKeepsFailingTheFileGrowsTo2MiBThenIsEmptied)
{
  // A non-empty folder named V_prev.log can be neither replaced nor removed.
  std::filesystem::create_directories("V_prev.log/keep");
  vorn_test::WriteFile(root_.work() + "/V_cur.log", std::string(1048576, 'c'));
  VLog_Write(VLOG_LEVEL_ERR, "T", nullptr, 1, "appended");
  EXPECT_EQ(std::filesystem::file_size("V_cur.log"), 1048576u + 43u);

  vorn_test::WriteFile(root_.work() + "/V_cur.log", std::string(2097152, 'c'));
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLog_Write(VLOG_LEVEL_ERR, "T", nullptr, 1, "after emptying");
  EXPECT_EQ(VLog_Sink_File_DroppedCount(), 2097152u);
  const std::string text = Current();
  EXPECT_EQ(text,
            "--- VLog: ~2097152 bytes of buffered log lines lost here ---\n"
            "{2026-03-05 07:08:09.042}{ERR}{T} after emptying\n");
}
