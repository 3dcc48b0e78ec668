// Every component session through the one helper, over a client stack: a method the session
// does not know gets -1 "Unknown method" at once, a stranger on an owned controller gets -403
// for a method it knows, and where the session takes only encrypted requests one in clear is
// refused with no reply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "CoreStackFixture.h"
#include "LocalZone.h"
#include "OwnerRecords.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/Bash.h"
#include "Libs/Bundles/BundleManager.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Replay/Replay.h"
#include "Libs/ota.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "core/Progress.h"
#include "core/VLog_Sink_WCom.h"

namespace {

struct Row {
  const char* channel;
  std::function<void()> open, close;
  bool encrypted;
  const char* method;  // one the session knows
};

Logics* s_engine = nullptr;

const Row kRows[] = {
    {"BASH", [] { Bash_Init(); }, Bash_Dispose, true, "status"},
    {"OTA", [] { OTA_Initialize(); }, OTA_Dispose, true, "status"},
    {"Bundles", [] { Bundles_Initialize(); }, Bundles_Dispose, true, "list"},
    {"wSchedulesV2", [] { wSchedulesV2_InitializeGlobal(); }, wSchedulesV2_DisposeGlobal, true, "discover"},
    {"Logics", [] { Logics_Initialize(&s_engine); }, [] { Logics_Dispose(s_engine); }, false, "Commit"},
    {"Replay", [] { Replay_Initialize(); }, Replay_Dispose, true, "Discover"},
    {"ALARMS", [] { Alarms_Initialize(); }, Alarms_Dispose, false, "list"},
    {"Progress", [] { ProgressService_Start(); }, ProgressService_Dispose, true, "status"},
    {"VLog", [] { VLog_Sink_WCom_Start(); }, VLog_Sink_WCom_Dispose, true, "status"},
};

class ComponentSessions : public stack_test::CoreStackPair, public testing::WithParamInterface<Row> {
protected:
  std::unique_ptr<vorn_test::OwnershipRecord> owners_;
  std::unique_ptr<vorn_test::LocalZone> zone_;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    zone_ = std::make_unique<vorn_test::LocalZone>();
    owners_ = std::make_unique<vorn_test::OwnershipRecord>();
    GetParam().open();
  }
  void TearDown() override
  {
    GetParam().close();
    owners_.reset();
    zone_.reset();
    CoreStackPair::TearDown();
  }
};

TEST_P(ComponentSessions, AnswerUnknownMethodsStrangersAndRequestsInClearAlike)
{
  const Row& row = GetParam();
  wComSession* client = Client(stack_test::Str(row.channel), true);
  EXPECT_EQ(AskSigned(client, "noSuchMethod", "{}"), R"({"code":-1,"data":"Unknown method"})");
  if (row.encrypted) {
    wComSession* plain = Client(stack_test::Str(row.channel), false);
    EXPECT_EQ(Ask(plain, row.method), R"({"code":-1})");
  }
  owners_->OwnedByAStranger();
  EXPECT_EQ(AskSigned(client, row.method, "{}"), R"({"code":-403})");
  // Unknown is said at once, before any sender check.
  EXPECT_EQ(AskSigned(client, "noSuchMethod", "{}"), R"({"code":-1,"data":"Unknown method"})");
}

INSTANTIATE_TEST_SUITE_P(EverySession, ComponentSessions, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.channel); });

}  // namespace
