// The registry: one writer and many readers per series, closing on the last release, and
// the flush on SIGINT, SIGTERM and SIGHUP in a forked child.
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include "Libs/Communication/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "SeriesFixtures.h"
#include "SyncRecorder.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

using namespace series_test;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

class TimeSeriesRegistryTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  vorn_test::ManualClock clock{static_cast<int64_t>(kDay)};
  void TearDown() override { TimeSeriesRegistry_Dispose(); }
};

TEST_F(TimeSeriesRegistryTest, OneWriterAndTheLastReleaseCloses)
{
  TimeSeries* writer = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_WRITER, &writer), TimeSeriesRegistry_NEW);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(TimeSeries_Create(writer, kDay, 1000, ComValue_Type_UI8), 0);
  TimeSeries* second = nullptr;
  EXPECT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_WRITER, &second), TimeSeriesRegistry_WRITER_TAKEN);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(TimeSeriesRegistry_HasWriter(kUuid), 1);
  TimeSeries* found = nullptr;
  EXPECT_EQ(TimeSeriesRegistry_Find(kUuid, &found), 0);
  EXPECT_EQ(found, writer);

  EXPECT_EQ(TimeSeriesRegistry_Release(kUuid, TimeSeriesRegistry_WRITER), TimeSeriesRegistry_RELEASED);
  EXPECT_EQ(TimeSeriesRegistry_Find(kUuid, &found), 1);
  EXPECT_EQ(TimeSeriesRegistry_HasWriter(kUuid), 0);
  // Opened again, the formatted file reads as it was left.
  ASSERT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_WRITER, &writer), TimeSeriesRegistry_ACQUIRED);
  EXPECT_EQ(writer->interval, 1000u);
}

TEST_F(TimeSeriesRegistryTest, AReaderOfAnUnknownSeriesCreatesItEmpty)
{
  TimeSeries* reader = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_READER, &reader), TimeSeriesRegistry_NEW);
  EXPECT_EQ(TimeSeriesRegistry_HasWriter(kUuid), 0);
  EXPECT_EQ(TimeSeriesRegistry_Release(kUuid, TimeSeriesRegistry_READER), TimeSeriesRegistry_RELEASED);
  EXPECT_TRUE(Exists(SeriesPath()));
  EXPECT_EQ(ReadFile(SeriesPath()), "");
}

TEST_F(TimeSeriesRegistryTest, HoldsAreCountedPerSeries)
{
  vorn_test::LogCapture log;
  std::string upper = kUuid;
  for (char& c : upper)
    c = static_cast<char>(toupper(c));
  TimeSeries *w = nullptr, *r1 = nullptr, *r2 = nullptr, *other = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_WRITER, &w), TimeSeriesRegistry_NEW);
  ASSERT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_READER, &r1), TimeSeriesRegistry_ACQUIRED);
  ASSERT_EQ(TimeSeriesRegistry_Acquire(upper.c_str(), 7, &r2), TimeSeriesRegistry_ACQUIRED);  // any mode but 1 reads
  ASSERT_EQ(TimeSeriesRegistry_Acquire(kOtherUuid, TimeSeriesRegistry_READER, &other), TimeSeriesRegistry_NEW);
  EXPECT_EQ(r1, w);
  EXPECT_EQ(r2, w);
  EXPECT_NE(other, w);

  struct Step {
    const char* uuidText;
    int mode;
    int result;
    bool stillOpen;  // kUuid afterwards
  };
  const Step steps[] = {
      {kUuid, TimeSeriesRegistry_READER, TimeSeriesRegistry_RELEASED, true},
      {kUuid, TimeSeriesRegistry_READER, TimeSeriesRegistry_RELEASED, true},
      {kUuid, TimeSeriesRegistry_READER, TimeSeriesRegistry_NO_READERS, true},
      {kOtherUuid, TimeSeriesRegistry_WRITER, TimeSeriesRegistry_NO_WRITER, true},
      {kUuid, TimeSeriesRegistry_WRITER, TimeSeriesRegistry_RELEASED, false},
      {kUuid, TimeSeriesRegistry_WRITER, TimeSeriesRegistry_UNKNOWN, false},
      {nullptr, TimeSeriesRegistry_READER, TimeSeriesRegistry_UNKNOWN, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(&s - steps));
    EXPECT_EQ(TimeSeriesRegistry_Release(s.uuidText, s.mode), s.result);
    EXPECT_EQ(TimeSeriesRegistry_Find(kUuid, nullptr), s.stillOpen ? 0 : 1);
  }
  EXPECT_TRUE(log.has(std::string("TimeSeriesRegistry: Release for unknown UUID ") + kUuid));
  EXPECT_EQ(TimeSeriesRegistry_Find(kOtherUuid, nullptr), 0);
}

TEST_F(TimeSeriesRegistryTest, BadArgumentsAndDamagedFiles)
{
  TimeSeries* series = nullptr;
  EXPECT_EQ(TimeSeriesRegistry_Acquire(nullptr, TimeSeriesRegistry_READER, &series), TimeSeriesRegistry_NULL_ARGUMENT);
  EXPECT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_READER, nullptr), TimeSeriesRegistry_NULL_ARGUMENT);

  vorn_test::LogCapture log;
  EXPECT_EQ(TimeSeriesRegistry_Acquire("no uuid", TimeSeriesRegistry_READER, &series), TimeSeriesRegistry_OPEN_FAILED);
  EXPECT_TRUE(log.has("TimeSeriesRegistry: Failed to open TimeSeries no uuid: -2"));

  ASSERT_GE(Folder_Create("TS"), 0);
  const std::string damaged = HeaderBytes({.interval = 0});
  WriteFile(SeriesPath(), damaged);
  EXPECT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_WRITER, &series), TimeSeriesRegistry_OPEN_FAILED);
  EXPECT_EQ(series, nullptr);
  EXPECT_EQ(TimeSeriesRegistry_Find(kUuid, nullptr), 1);
  EXPECT_EQ(ReadFile(CopyPath(kDay)), damaged);
  EXPECT_EQ(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_WRITER, &series), TimeSeriesRegistry_NEW);
}

TEST_F(TimeSeriesRegistryTest, DisposeClosesHeldSeriesWithAWarning)
{
  EXPECT_EQ(TimeSeriesRegistry_Initialize(), 0);
  EXPECT_EQ(TimeSeriesRegistry_Initialize(), 1);
  TimeSeries* series = nullptr;
  ASSERT_GE(TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_WRITER, &series), 0);
  ASSERT_GE(TimeSeriesRegistry_Acquire(kOtherUuid, TimeSeriesRegistry_READER, &series), 0);
  vorn_test::LogCapture log;
  TimeSeriesRegistry_Dispose();
  EXPECT_TRUE(log.has(std::string("Dangling entry for ") + kUuid + " at shutdown (writer=1, readers=0)"));
  EXPECT_TRUE(log.has(std::string("Dangling entry for ") + kOtherUuid + " at shutdown (writer=0, readers=1)"));
  EXPECT_EQ(TimeSeriesRegistry_Find(kUuid, nullptr), 1);
  EXPECT_EQ(TimeSeriesRegistry_Initialize(), 0);
}

std::vector<int> Drain(int fd)
{
  std::vector<int> ints;
  int value = 0;
  while (read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)))
    ints.push_back(value);
  return ints;
}

// The child writes three values, then is told to end: the handler syncs the open series'
// descriptor and the process dies of the signal by its default action.
TEST_F(TimeSeriesRegistryTest, TerminationSignalsSyncOpenSeriesAndEndByTheDefaultAction)
{
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const int status = vorn_test::RunInChild([&] {
      close(fds[0]);
      signal(sig, SIG_DFL);
      TimeSeries* series = nullptr;
      if (TimeSeriesRegistry_Initialize() != 0 ||
          TimeSeriesRegistry_Acquire(kUuid, TimeSeriesRegistry_WRITER, &series) != TimeSeriesRegistry_NEW ||
          TimeSeries_Create(series, kDay, 1000, ComValue_Type_UI16) != 0)
        _exit(10);
      for (uint64_t slot = 0; slot < 3; ++slot) {
        uint64_t t = kDay + slot * 1000;
        const ComValue value = Value(("UI16(" + std::to_string(500 + slot) + ")").c_str());
        if (TimeSeries_SetValue(series, &t, &value, 0) != 0) _exit(11);
      }
      const int descriptor = fileno(series->file.file);
      (void)!write(fds[1], &descriptor, sizeof(descriptor));
      sync_recorder::ReportTo(fds[1]);
      raise(sig);
      return 12;
    });
    close(fds[1]);
    EXPECT_EQ(status, 128 + sig);  // ended by the signal
    const std::vector<int> reported = Drain(fds[0]);
    close(fds[0]);
    ASSERT_EQ(reported.size(), 2u);  // the descriptor, then the handler's one sync of it
    EXPECT_EQ(reported[1], reported[0]);

    TimeSeries series{};
    ASSERT_EQ(TimeSeries_Initialize(&series, kUuid), TimeSeries_OPEN_READ);
    ComValue out{};
    uint64_t t = kDay + 2000;
    EXPECT_EQ(TimeSeries_GetValue(&series, &t, &out, TimeSeries_MODE_EXACT), TimeSeries_GET_FOUND);
    EXPECT_EQ(ComValue_ToUInt32(&out), 502u);
    TimeSeries_Dispose(&series);
    ASSERT_EQ(unlink(SeriesPath().c_str()), 0);
  }
}

// A disposition set before the registry starts stays: a handler of the program's own, or
// SIGTERM ignored as the daemon's worker does; the other signals still get the flush.
TEST_F(TimeSeriesRegistryTest, AnEarlierDispositionStays)
{
  int status = vorn_test::RunInChild([] {
    signal(SIGTERM, [](int) { _exit(42); });
    TimeSeriesRegistry_Initialize();
    raise(SIGTERM);
    return 1;
  });
  EXPECT_EQ(status, 42);

  status = vorn_test::RunInChild([] {
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_DFL);
    TimeSeriesRegistry_Initialize();
    raise(SIGTERM);
    struct sigaction hup {};
    sigaction(SIGHUP, nullptr, &hup);
    if (hup.sa_handler == SIG_DFL) return 2;
    raise(SIGHUP);
    return 3;
  });
  EXPECT_EQ(status, 128 + SIGHUP);  // ended by the signal
}

}  // namespace
