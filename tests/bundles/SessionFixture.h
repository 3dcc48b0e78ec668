// The frame of a component session's tests: the core stack pair, the timers, the service registry and the device's ownership record. A test's fixture opens its
// component after SetUp and closes it before TearDown.
#pragma once

#include <memory>

#include "CoreStackFixture.h"
#include "Libs/Scheduler.h"
#include "Libs/Services/Services.h"
#include "OwnerRecords.h"

namespace bundles_test {

class SessionPair : public stack_test::CoreStackPair {
protected:
  std::unique_ptr<vorn_test::OwnershipRecord> owners_;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    ASSERT_EQ(Scheduler_Initialize(), 0);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    owners_ = std::make_unique<vorn_test::OwnershipRecord>();
  }
  void TearDown() override
  {
    owners_.reset();
    Services_DisposeGlobal();
    Scheduler_Dispose();
    CoreStackPair::TearDown();
  }
};

}  // namespace bundles_test
