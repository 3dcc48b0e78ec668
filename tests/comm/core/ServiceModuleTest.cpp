// Service module: a service declared from its table, its create and destroy guards, and its
// teardown (stop, slots cleared, unregistered, freed) in whichever order the framework and
// the modules go.
#include "Libs/Services/ServiceModule.h"

#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "core/VornCore.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kId = "562a23a1-c255-4bc3-9736-7579831030db";
constexpr const char* kOther = "db065994-2082-4904-9381-ffdc428d8324";

struct Record {
  Service* service;
  int starts, stops;
  int* stopsSeen;  // outlives the record
};

int Start(void* c)
{
  static_cast<Record*>(c)->starts++;
  return 0;
}
int Stop(void* c)
{
  auto* record = static_cast<Record*>(c);
  record->stops++;
  if (record->stopsSeen) ++*record->stopsSeen;
  return 0;
}
int Work(void*, uint64_t) { return 1; }

constexpr ServiceModuleTable kTable{kId,   "Spotprice", "0000000", 1,    "Test", "Test: Services_Register failed: %i",
                                    Start, nullptr,     nullptr,   Work, Stop,   "open"};
constexpr ServiceModuleTable kOtherTable{kOther, "Weather", "0000000", 1,    "Test", nullptr,
                                         Start,  nullptr,   nullptr,   Work, Stop,   nullptr};

Record* s_record = nullptr;
Record* s_other = nullptr;

class ServiceModuleTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;

  void SetUp() override
  {
    VornCore_ResetRecord(nullptr);
    StateMachineWorker_Initialize();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
  }
  void TearDown() override
  {
    ServiceModule_Destroy(&s_record, kTable);
    ServiceModule_Destroy(&s_other, kOtherTable);
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    VornCore_ResetRecord(nullptr);
  }
};

TEST_F(ServiceModuleTest, TheTableFillsTheSlotsAndTheGuardsKeepOneRecord)
{
  int prepared = 0;
  ASSERT_EQ(ServiceModule_Create(&s_record, kTable, [&](Record*) { ++prepared; }), 0);
  EXPECT_EQ(ServiceModule_Create(&s_record, kTable, [&](Record*) { ++prepared; }), 1);
  EXPECT_EQ(prepared, 1);
  Service* service = nullptr;
  ASSERT_EQ(Services_Get(kId, &service), 0);
  EXPECT_EQ(service, s_record->service);
  EXPECT_EQ(service->context, s_record);
  EXPECT_EQ(service->start, Start);
  EXPECT_EQ(service->stop, Stop);
  EXPECT_EQ(service->work, Work);
  EXPECT_EQ(service->configure, nullptr);
  EXPECT_EQ(service->received, nullptr);
  EXPECT_STREQ(service->openMessageType, "open");

  ASSERT_EQ(Service_Start(service), 0);
  int stops = 0;
  s_record->stopsSeen = &stops;
  int released = 0;
  ServiceModule_Destroy(&s_record, kTable, [&](Record* record) {
    ++released;
    EXPECT_EQ(s_record, record);  // the release still finds the module's record
  });
  EXPECT_EQ(released, 1);
  EXPECT_EQ(stops, 1);  // the module's stop, once: the framework finds the slot cleared
  EXPECT_EQ(s_record, nullptr);
  EXPECT_EQ(Services_Get(kId, &service), 1);
  ServiceModule_Destroy(&s_record, kTable, [&](Record*) { ++released; });
  EXPECT_EQ(released, 1);
}

// A module destroyed by another service's stop while the framework tears down: its record
// is freed at once, and the framework, which frees the service later, never calls into it.
TEST_F(ServiceModuleTest, AModuleDestroyedDuringTheFrameworksTeardownIsNotCalledAgain)
{
  constexpr ServiceModuleTable kFirst{kId,
                                      "Spotprice",
                                      "0000000",
                                      1,
                                      "Test",
                                      nullptr,
                                      Start,
                                      nullptr,
                                      nullptr,
                                      Work,
                                      [](void* c) {
                                        ServiceModule_Destroy(&s_other, kOtherTable);
                                        return Stop(c);
                                      },
                                      nullptr};
  int stops = 0;
  ASSERT_EQ(ServiceModule_Create(&s_record, kFirst), 0);
  ASSERT_EQ(ServiceModule_Create(&s_other, kOtherTable, [&](Record* r) { r->stopsSeen = &stops; }), 0);
  for (int turn = 0; turn < 30; ++turn) {
    StateMachineWorker_Work(nullptr);
    clock_.advance(50);
  }
  ASSERT_TRUE(s_record->service->started);
  ASSERT_TRUE(s_other->service->started);
  Services_DisposeGlobal();
  EXPECT_EQ(s_other, nullptr);
  EXPECT_EQ(stops, 1);
  ServiceModule_Destroy(&s_record, kFirst);  // its service is gone with the framework
  EXPECT_EQ(s_record, nullptr);
  ASSERT_EQ(Services_InitializeGlobal(), 0);  // for the fixture's teardown
}

TEST_F(ServiceModuleTest, AFailedRegistrationFreesTheRecordAndLogsTheTablesLine)
{
  Services_DisposeGlobal();
  EXPECT_EQ(ServiceModule_Create(&s_record, kTable), -2);
  EXPECT_EQ(s_record, nullptr);
  EXPECT_TRUE(log_.has("Test: Services_Register failed: -1"));
  log_.clear();
  EXPECT_EQ(ServiceModule_Create(&s_other, kOtherTable), -2);  // no line of its own
  EXPECT_EQ(log_.count("Services_Register failed"), 0);
  ASSERT_EQ(Services_InitializeGlobal(), 0);
}

}  // namespace
