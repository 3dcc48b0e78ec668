// A metric's catch-up writes many slots a pass with one sync for their values. Cut at each
// sync of its output series (the program ends there, keeping what it wrote so far), the
// stored slots run unbroken from the first and hold the values of a catch-up never cut, and
// going on from them stores every slot the same.
#include "Libs/Metrics/MetricsDefinition.h"

#include "../SeriesFile.h"
#include "ChildProcess.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "LocalZone.h"
#include "SyncRecorder.h"
#include "TestSupport.h"
#include "core/Progress.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kMetricId = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr const char* kMeterUuid = "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kQuarter = 15 * kMinute;
constexpr uint64_t kEnd = 1743717600000;  // 2025-04-04 00:00 local (CEST)
constexpr uint64_t kFrom = kEnd - 12 * 4 * kQuarter;
constexpr size_t kSlots = 48;
// About a dozen slots of delta() over minute readings a pass.
constexpr int kBudget = 256;
constexpr int kCutExit = 100;

std::string OutputPath()
{
  uuid id{};
  uuid_GenerateHash(&id, (std::string("metric:") + kMetricId).c_str());
  return std::string("TS/") + id.text + ".ts";
}

// Ends the program at the cut-th sync of the output series, before it reaches the disk.
struct Cut {
  std::string path;
  int at;
  int seen;
};
void OnSync(int fd, void* context)
{
  auto* cut = static_cast<Cut*>(context);
  char link[512] = {};
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
  const std::string target(link, n > 0 ? static_cast<size_t>(n) : 0);
  if (target.size() < cut->path.size() || target.compare(target.size() - cut->path.size(), cut->path.size(), cut->path))
    return;
  if (++cut->seen == cut->at) _exit(kCutExit);
}

class MetricOutputCutTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    Progress_InitializeGlobal();
    g_SystemTimeMS_IsSet = 1;
    std::vector<float> readings;
    for (uint64_t t = kFrom - kQuarter, i = 0; t <= kEnd; t += kMinute, ++i)
      readings.push_back(1000.0f + 0.37f * static_cast<float>(i) + 0.1f * static_cast<float>(i * 7 % 5));
    vorn_test::WriteFloatSeries(root_.work(), kMeterUuid, kFrom - kQuarter, kMinute, readings);
  }
  void TearDown() override
  {
    TimeSeriesRegistry_Dispose();
    Progress_DisposeGlobal();
    g_SystemTimeMS_IsSet = 0;
  }

  // Loads the metric and works it under the budget until it has caught up: the passes, or -1.
  static int CatchUp()
  {
    const std::string text =
        std::string("{\"id\": \"") + kMetricId + "\", \"name\": \"Heat\", \"startTime\": " + std::to_string(kFrom) +
        ", \"sources\": [{\"id\": \"m\", \"source\": \"" + kMeterUuid + "\"}], \"expression\": \"delta(m)\"}";
    MetricsDefinition metric{};
    json_t* json = json_loads(text.c_str(), 0, nullptr);
    if (!json || MetricsDefinition_Initialize(&metric, json) != 0) return -1;
    int passes = 0;
    for (uint64_t now = 1000; metric.nextSlot != kEnd && passes < 1000; now += 10, ++passes) {
      int budget = kBudget;
      MetricsDefinition_Work(&metric, now, &budget);
    }
    const bool done = metric.nextSlot == kEnd;
    MetricsDefinition_Dispose(&metric);
    TimeSeriesRegistry_Dispose();
    return done ? passes : -1;
  }

  // The output's slots from the first: the stored value or none (all none without a file).
  static std::vector<std::optional<float>> Stored()
  {
    std::vector<std::optional<float>> slots(kSlots);
    if (!vorn_test::Exists(OutputPath())) return slots;
    TimeSeries series{};
    const int opened = TimeSeries_Initialize(&series, OutputPath().substr(3, 36).c_str());
    if (opened != TimeSeries_OPEN_READ) {
      if (opened >= 0) TimeSeries_Dispose(&series);
      return slots;
    }
    for (size_t i = 0; i < kSlots; ++i) {
      uint64_t t = kFrom + i * kQuarter;
      ComValue value{};
      if (TimeSeries_GetValue(&series, &t, &value, TimeSeries_MODE_EXACT) == TimeSeries_GET_FOUND)
        slots[i] = ComValue_ToFloat(&value);
    }
    TimeSeries_Dispose(&series);
    return slots;
  }

  vorn_test::LocalZone zone_;
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{static_cast<int64_t>(kEnd + 30000)};
};

TEST_F(MetricOutputCutTest, ACutAtAnySyncLeavesAPrefixThatResumesToTheSameValues)
{
  const int passes = CatchUp();
  ASSERT_GE(passes, 3) << "several slots a pass, several passes";
  ASSERT_LT(passes, static_cast<int>(kSlots) / 4);
  const std::vector<std::optional<float>> reference = Stored();
  for (size_t i = 0; i < kSlots; ++i)
    ASSERT_TRUE(reference[i].has_value()) << i;

  int cuts = 0;
  int partial = 0;  // cuts that left some slots stored, not all
  for (int at = 1;; ++at) {
    SCOPED_TRACE(at);
    File_Remove(OutputPath().c_str());
    const int status = vorn_test::RunInChild([at] {
      Cut cut{OutputPath(), at, 0};
      sync_recorder::Listen(OnSync, &cut);
      return CatchUp() > 0 ? 0 : 1;
    });
    if (status == 0) break;
    ASSERT_EQ(status, kCutExit);
    ++cuts;

    const std::vector<std::optional<float>> left = Stored();
    size_t prefix = 0;
    while (prefix < kSlots && left[prefix]) {
      EXPECT_EQ(*left[prefix], *reference[prefix]) << prefix;
      ++prefix;
    }
    for (size_t i = prefix; i < kSlots; ++i)
      EXPECT_FALSE(left[i].has_value()) << "slot " << i << " stored after the empty slot " << prefix;
    if (prefix > 0 && prefix < kSlots) ++partial;

    ASSERT_GT(CatchUp(), 0);
    const std::vector<std::optional<float>> resumed = Stored();
    for (size_t i = 0; i < kSlots; ++i) {
      ASSERT_TRUE(resumed[i].has_value()) << i;
      EXPECT_EQ(*resumed[i], *reference[i]) << i;
    }
  }
  // Every pass syncs its values and at least one block.
  EXPECT_GE(cuts, 2 * passes);
  EXPECT_GE(partial, passes);
}

}  // namespace
