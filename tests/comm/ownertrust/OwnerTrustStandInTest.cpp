// The ownership gate as the message stack sees it while the device has no owner, and the
// switches tests use to make it admit or refuse.
#include <gtest/gtest.h>

#include "Libs/OwnerTrust/OwnerTrust.h"

namespace {

struct GateCase {
  OwnerTrust_StandInMode mode;
  int scope;
  int expected;
};

class OwnerTrustGate : public ::testing::TestWithParam<GateCase> {
protected:
  void TearDown() override { OwnerTrust_StandIn_Reset(); }
};

TEST_P(OwnerTrustGate, AdmitsByScopeAndMode)
{
  OwnerTrust_StandIn_SetMode(GetParam().mode);
  ComMessage m;
  ComMessage_Clear(&m);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&m, GetParam().scope), GetParam().expected);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(nullptr, GetParam().scope), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnerTrustGate,
                         ::testing::Values(GateCase{OwnerTrust_StandIn_UNOWNED, 0, 1},
                                           GateCase{OwnerTrust_StandIn_UNOWNED, 1, 0},
                                           GateCase{OwnerTrust_StandIn_UNOWNED, 2, 0},
                                           GateCase{OwnerTrust_StandIn_ADMIT, 2, 1},
                                           GateCase{OwnerTrust_StandIn_REFUSE, 0, 0}));

TEST(OwnerTrustStandIn, OwnersAndPinnedKeys)
{
  const uint8_t owner[16] = {1, 2, 3};
  const uint8_t stranger[16] = {9};
  EXPECT_EQ(OwnerTrust_GetState(), 0);
  EXPECT_EQ(OwnerTrust_IsOwnerUuid(owner), 0);
  ASSERT_EQ(OwnerTrust_StandIn_AddOwner(owner, nullptr, 0), 0);
  EXPECT_EQ(OwnerTrust_IsOwnerUuid(owner), 1);
  EXPECT_EQ(OwnerTrust_IsOwnerUuid(stranger), 0);
  EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(owner), nullptr);  // no key material
  const uint8_t junk[4] = {0x30, 0x02, 0x01, 0x00};
  EXPECT_EQ(OwnerTrust_StandIn_AddOwner(stranger, junk, sizeof(junk)), -1);
  for (int type = 0; type <= 6; ++type)
    EXPECT_EQ(OwnerTrust_Key_IsOwnerType(type), type == 2 || type == 3 || type == 5 ? 1 : 0);
  OwnerTrust_StandIn_Reset();
  EXPECT_EQ(OwnerTrust_IsOwnerUuid(owner), 0);
}

}  // namespace
