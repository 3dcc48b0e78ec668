// The streaming sink's ring: records, sequence numbers, eviction, the send cursor, clearing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/VLog/VLog.h"
#include "core/VLog_Sink_WCom.h"
#include "TestSupport.h"
#include "WComLogRecord.h"

namespace {

VLog_Sink_WCom_Ring& Ring() { return g_VLog_Sink_WCom_Ring; }

// The record at a ring position: level and line.
std::pair<int, std::string> RecordAt(uint32_t pos)
{
  auto at = [](uint32_t p) { return Ring().bytes[p % VLOG_WCOM_RING_SIZE]; };
  const size_t length = at(pos + 1) | at(pos + 2) << 8;
  std::string line;
  for (size_t i = 0; i < length; ++i)
    line += static_cast<char>(at(pos + VLOG_WCOM_HEADER + static_cast<uint32_t>(i)));
  return {at(pos), line};
}

void Raw(int level, const std::string& text) { vorn_test::WriteWComRecord(level, text); }

class VLogSinkWComTest : public testing::Test {
protected:
  void SetUp() override
  {
    VLog_Shutdown();
    VLog_Initialize();
    VLog_Sink_WCom_Initialize(VLOG_LEVEL_TRC);
  }
  void TearDown() override { VLog_Shutdown(); }

  vorn_test::ManualClock clock_{1772694489042, 5000};  // 2026-03-05 07:08:09.042 UTC
};

TEST_F(VLogSinkWComTest, KeepsFormattedLinesAndRawRecords)
{
  VLog_Write(VLOG_LEVEL_ERR, "Service", "Libs/Services/Service", 12, "failed %d", 3);
  Raw(VLOG_LEVEL_INF, "stored line");
  Raw(VLOG_LEVEL_INF, "");  // nothing to keep
  EXPECT_EQ(VLog_Sink_WCom_Count(), 2u);
  const auto [level, line] = RecordAt(0);
  EXPECT_EQ(level, VLOG_LEVEL_ERR);
  EXPECT_EQ(line, "{2026-03-05 07:08:09.042}{ERR}{Service} failed 3 (Libs/Services/Service:12)");
  EXPECT_EQ(RecordAt(static_cast<uint32_t>(line.size() + 3)), std::make_pair(2, std::string("stored line")));
  EXPECT_EQ(Ring().used, line.size() + 3 + 11 + 3);
}

TEST_F(VLogSinkWComTest, OldestRecordsAreEvictedAndCounted)
{
  const std::string body(997, 'x');  // 1000 bytes per record with the header
  for (int i = 0; i < 131; ++i)
    Raw(VLOG_LEVEL_WRN, body);
  EXPECT_EQ(VLog_Sink_WCom_Count(), 131u);
  EXPECT_EQ(VLog_Sink_WCom_DroppedCount(), 0u);
  Raw(VLOG_LEVEL_WRN, body);  // 132000 bytes do not fit
  EXPECT_EQ(VLog_Sink_WCom_Count(), 131u);
  EXPECT_EQ(VLog_Sink_WCom_DroppedCount(), 1u);
  EXPECT_EQ(Ring().first, 1u);
  EXPECT_EQ(Ring().readPos, 1000u);
  // Records wrap across the end of the ring and read back whole.
  for (int i = 0; i < 200; ++i)
    Raw(VLOG_LEVEL_WRN, std::to_string(i) + body.substr(0, 500));
  EXPECT_EQ(Ring().first + Ring().count, 332u);
  EXPECT_EQ(Ring().first, VLog_Sink_WCom_DroppedCount());
  std::vector<std::string> lines;
  uint32_t pos = Ring().readPos;
  for (uint32_t i = 0; i < Ring().count; ++i) {
    lines.push_back(RecordAt(pos).second);
    pos += static_cast<uint32_t>(lines.back().size() + 3);
  }
  EXPECT_EQ(pos % VLOG_WCOM_RING_SIZE, Ring().writePos);
  ASSERT_GE(lines.size(), 200u);
  for (size_t i = 0; i < 200; ++i)
    EXPECT_EQ(lines[lines.size() - 200 + i], std::to_string(i) + body.substr(0, 500));
}

TEST_F(VLogSinkWComTest, SendCursorBehindTheOldestRecordRestartsThere)
{
  const std::string body(997, 'y');
  for (int i = 0; i < 131; ++i)
    Raw(VLOG_LEVEL_WRN, body);
  Ring().sendSeq = 1;  // a stream that has sent record 0 only
  Ring().sendPos = 1000;
  Raw(VLOG_LEVEL_WRN, body);  // evicts record 0: the cursor is still valid
  EXPECT_EQ(Ring().sendSeq, 1u);
  Raw(VLOG_LEVEL_WRN, body);  // evicts record 1, where the cursor stood
  EXPECT_EQ(Ring().first, 2u);
  EXPECT_EQ(Ring().sendSeq, 2u);
  EXPECT_EQ(Ring().sendPos, Ring().readPos);
}

TEST_F(VLogSinkWComTest, ClearForgetsEveryRecordAndKeepsNumbering)
{
  for (int i = 0; i < 5; ++i)
    Raw(VLOG_LEVEL_WRN, "line");
  VLog_Sink_WCom_Clear();
  EXPECT_EQ(VLog_Sink_WCom_Count(), 0u);
  EXPECT_EQ(Ring().first, 5u);
  EXPECT_EQ(Ring().sendSeq, 5u);
  EXPECT_EQ(Ring().used, 0u);
  EXPECT_EQ(Ring().readPos, Ring().writePos);
  EXPECT_EQ(Ring().sendPos, Ring().writePos);
  EXPECT_EQ(VLog_Sink_WCom_DroppedCount(), 0u);
  Raw(VLOG_LEVEL_WRN, "next");
  EXPECT_EQ(RecordAt(Ring().readPos).second, "next");
}

TEST_F(VLogSinkWComTest, OnlyRecordsOfTheMinimumLevelReachTheRing)
{
  g_VLog_Sink_WCom.min_level = VLOG_LEVEL_WRN;
  VLog_Write(VLOG_LEVEL_INF, "t", nullptr, 0, "quiet");
  VLog_Write(VLOG_LEVEL_WRN, "t", nullptr, 0, "loud");
  EXPECT_EQ(VLog_Sink_WCom_Count(), 1u);
}

}  // namespace
