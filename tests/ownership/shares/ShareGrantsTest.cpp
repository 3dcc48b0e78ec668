// Installing and revoking share grants on an owned device, and the gate's answer for their
// recipients: validation codes in order, tombstones, revoke-all epochs, full tables that
// refuse and never evict, failed commits that change nothing, and the resolve cache that
// follows the recipient's certificate file. Grants and revocations are signed here with the
// owners' key pairs and, in one test, by the Python owner client (sim/ownertrust).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "../ShareFixture.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

using share_test::Bytes;
using share_test::Id;
using share_test::kDevice;
using share_test::kNowSeconds;
using share_test::kOwnerA;
using share_test::kOwnerB;
using share_test::kRecipient;
using share_test::Parse;

class ShareGrantsTest : public share_test::ShareFixture {};

TEST_F(ShareGrantsTest, GrantChecksRunInOrderWithTheirCodes)
{
  struct Case {
    const char* what;
    std::function<void(ShareGrant&)> change;
    const char* signer;
    int result;
  };
  const Case cases[] = {
      {"kind 2", [](ShareGrant& g) { g.kind = 2; }, kOwnerA, -1},
      {"kind 2 and another device", [](ShareGrant& g) { g.kind = 2, uuid_Parse(&g.deviceId, kOwnerB); }, kOwnerA, -1},
      {"another device", [](ShareGrant& g) { uuid_Parse(&g.deviceId, kOwnerB); }, kOwnerA, -2},
      {"scope 0", [](ShareGrant& g) { g.scope = 0; }, kOwnerA, -3},
      {"scope 4 and no mail", [](ShareGrant& g) { g.scope = 4, g.mail[0] = '\0'; }, kOwnerA, -3},
      {"no mail", [](ShareGrant& g) { g.mail[0] = '\0'; }, kOwnerA, -1},
      {"zero grant id", [](ShareGrant& g) { g.grantId = uuid{}; }, kOwnerA, -1},
      {"scheme 3", [](ShareGrant& g) { g.scheme = 3; }, kOwnerA, -1},
      {"expired", [](ShareGrant& g) { g.expiresAt = kNowSeconds; }, kOwnerA, -8},
      {"expired, bad signature", [](ShareGrant& g) { g.expiresAt = kNowSeconds - 1; }, nullptr, -8},
      {"signed by the Pending owner", [](ShareGrant&) {}, kOwnerB, -5},
      {"signed by nobody", [](ShareGrant&) {}, kRecipient, -4},
      {"tampered after signing", [](ShareGrant&) {}, nullptr, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShareGrant g = MakeGrant(0x41);
    c.change(g);
    vorn_test::LogCapture log;
    EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(g, c.signer).data(), 416), c.result);
    EXPECT_EQ(log.has("Share grant refused: no verified owner's signature covers it"), c.result == -4);
  }
  EXPECT_EQ(OwnerTrust_Share_Count(), 0);

  const Bytes good = SignGrant(MakeGrant(0x41), kOwnerA);
  EXPECT_EQ(OwnerTrust_Share_Install(good.data(), 415), -1);
  EXPECT_EQ(OwnerTrust_Share_Install(nullptr, 416), -1);
  g_SystemTimeMS_IsSet = 0;
  ShareGrant expiring = MakeGrant(0x42);
  expiring.expiresAt = kNowSeconds + 60;
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(expiring, kOwnerA).data(), 416), -9);
  EXPECT_EQ(OwnerTrust_Share_Install(good.data(), 416), 0);  // never expires: no clock needed
  g_SystemTimeMS_IsSet = 1;
  EXPECT_EQ(OwnerTrust_Share_Count(), 1);
}

TEST_F(ShareGrantsTest, OnlyAVerifiedDeviceTakesGrantsAndOwnersWithoutKeysGiveNoOwnerKey)
{
  OwnerTrust_Reset();
  record_.OwnedByAStranger();  // Pending
  ASSERT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x41), kOwnerA).data(), 416), -5);
  // A revocation needs an owner, in any state, whose key covers it.
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x41, 0), kOwnerA).data(), 302), -4);
  OwnerTrust_Reset();
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x41, 0), kOwnerA).data(), 302), -5);

  // An owner whose stored key does not parse has no usable key.
  record_.AddOwner(kOwnerA, &master_);
  OwnerTrustOwner& a = g_OwnerTrust.owners[0];
  const std::vector<uint8_t> key(a.key, a.key + a.keyLength), cert(a.cert, a.cert + a.certLength);
  std::memset(a.key, 0xEE, a.keyLength);
  if (a.cert) std::memset(a.cert, 0xEE, a.certLength);
  OwnerTrust_Authorize_InvalidatePin();
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x41), kOwnerA).data(), 416), -12);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x41, 0), kOwnerA).data(), 302), -12);
  std::memcpy(a.key, key.data(), key.size());
  if (a.cert) std::memcpy(a.cert, cert.data(), cert.size());
  OwnerTrust_Authorize_InvalidatePin();
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x41), kOwnerA).data(), 416), 0);
}

TEST_F(ShareGrantsTest, InstallAndRevokeKeepTombstonesAndEpochs)
{
  int changes = 0;
  OwnerTrust_Share_SetChangeCallback([](void* context, int what) { *static_cast<int*>(context) += 1 + what; },
                                     &changes);
  // The same grant twice: stored once.
  const Bytes first = SignGrant(MakeGrant(0x41), kOwnerA);
  EXPECT_EQ(OwnerTrust_Share_Install(first.data(), 416), 0);
  EXPECT_EQ(OwnerTrust_Share_Install(first.data(), 416), 0);
  EXPECT_EQ(OwnerTrust_Share_Count(), 1);
  EXPECT_EQ(changes, 1);
  // A grant of epoch 3 on a table at 0 is stale until a revoke-all moves to 3.
  ShareGrant later = MakeGrant(0x43);
  later.epoch = 3;
  const Bytes third = SignGrant(later, kOwnerA);
  EXPECT_EQ(OwnerTrust_Share_Install(third.data(), 416), -7);
  // Owner B is Pending: its revocation still counts.
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 3), kOwnerB).data(), 302), 0);
  EXPECT_EQ(OwnerTrust_Share_GetEpoch(), 3u);
  EXPECT_EQ(OwnerTrust_Share_Count(), 0);
  EXPECT_EQ(OwnerTrust_Share_Install(third.data(), 416), 0);
  EXPECT_EQ(OwnerTrust_Share_Install(first.data(), 416), -7);
  EXPECT_EQ(changes, 3);
  // Revoke-all with the table's own epoch: 0 only on an empty table; lower: -7.
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 3), kOwnerA).data(), 302), -7);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 2), kOwnerA).data(), 302), -7);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 4), kOwnerA).data(), 302), 0);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 4), kOwnerA).data(), 302), 0);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 3), kOwnerA).data(), 302), -7);
  EXPECT_EQ(changes, 4);

  // Revoking one grant removes it, keeps the others' order, and tombstones the id in any
  // epoch; an id never installed is tombstoned as well and cannot be installed afterwards.
  for (int start : {0x51, 0x52, 0x53}) {
    ShareGrant g = MakeGrant(start);
    g.epoch = 4;
    ASSERT_EQ(OwnerTrust_Share_Install(SignGrant(g, kOwnerA).data(), 416), 0);
  }
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x52, 1), kOwnerA).data(), 302), 0);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x52, 1), kOwnerA).data(), 302), 0);
  ASSERT_EQ(OwnerTrust_Share_Count(), 2);
  ShareGrant out;
  ASSERT_EQ(OwnerTrust_Share_GetByIndex(0, &out), 0);
  EXPECT_EQ(out.grantId.bytes[0], 0x51);
  ASSERT_EQ(OwnerTrust_Share_GetByIndex(1, &out), 0);
  EXPECT_EQ(out.grantId.bytes[0], 0x53);
  EXPECT_EQ(OwnerTrust_Share_GetByIndex(2, &out), -1);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x60, 9), kOwnerA).data(), 302), 0);
  ShareGrant never = MakeGrant(0x60);
  never.epoch = 4;
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(never, kOwnerA).data(), 416), -6);
  EXPECT_EQ(changes, 9);
  EXPECT_EQ(OwnerTrust_Share_Table()->tombstoneCount, 2);
  // The stored region holds what the table shows.
  ASSERT_NE(g_OwnerTrust.shares, nullptr);
  EXPECT_EQ(g_OwnerTrust.sharesLength, 16 + 2 * 416 + 2 * 16);

  // Bad revocations.
  ShareRevocation wrongKind = MakeRevoke(0x51, 1);
  wrongKind.kind = 0;
  ShareRevocation wrongScheme = MakeRevoke(0x51, 1);
  wrongScheme.scheme = 0;
  ShareRevocation otherDevice = MakeRevoke(0x51, 1);
  uuid_Parse(&otherDevice.deviceId, kOwnerB);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(wrongKind, kOwnerA).data(), 302), -1);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(wrongScheme, kOwnerA).data(), 302), -1);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(otherDevice, kOwnerA).data(), 302), -2);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x51, 1), kOwnerA).data(), 301), -1);
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x51, 1), kRecipient).data(), 302), -4);
  EXPECT_TRUE(log.has("Revocation refused: no owner's signature covers it"));
  EXPECT_EQ(OwnerTrust_Share_Count(), 2);
  OwnerTrust_Share_SetChangeCallback(nullptr, nullptr);
}

// Without the device's key pair grants fail closed, but an owner's revocation (one or all) still
// takes the grant away: it only narrows access.
TEST_F(ShareGrantsTest, RevocationsDoNotNeedTheDevicesKeyPair)
{
  struct Case {
    const char* what;
    int grantId;
    int revokeId;  // 0: revoke all
    uint32_t epoch;
  };
  const Case cases[] = {{"revoke one", 0x41, 0x41, 0}, {"revoke all", 0x51, 0, 1}};
  const std::string devicePrivate = root_.device(std::string("/etc/vorn/certs/") + kDevice + ".private");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShareGrant g = MakeGrant(c.grantId);
    g.epoch = OwnerTrust_Share_GetEpoch();
    ASSERT_EQ(OwnerTrust_Share_Install(SignGrant(g, kOwnerA).data(), 416), 0);
    ASSERT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(Parse(kRecipient).bytes), 1);
    ASSERT_TRUE(std::filesystem::remove(devicePrivate));
    OwnerTrust_Attest_Dispose();

    g.grantId = Id(c.grantId + 1);
    EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(g, kOwnerA).data(), 416), -2);
    ShareRevocation other = MakeRevoke(c.revokeId, c.epoch);
    uuid_Parse(&other.deviceId, kOwnerB);
    EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(other, kOwnerA).data(), 302), -2);
    EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(c.revokeId, c.epoch), kOwnerA).data(), 302), 0);
    EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(Parse(kRecipient).bytes), 0);
    EXPECT_EQ(OwnerTrust_Share_Count(), 0);
    share_test::EnsureTypedKeyPair(kDevice, ComKey_KeyType_Device);
  }
  // No device identity at all: nothing names this device.
  ComID_Clear(&g_VornCore.deviceId);
  ShareRevocation zero = MakeRevoke(0x43, 0);
  zero.deviceId = uuid{};
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(zero, kOwnerA).data(), 302), -2);
}

TEST_F(ShareGrantsTest, FullTablesRefuseAndNeverEvict)
{
  for (int i = 0; i < OwnerTrust_Share_MAX_GRANTS; ++i)
    ASSERT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x10 + i), kOwnerA).data(), 416), 0);
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x30), kOwnerA).data(), 416), -10);
  EXPECT_TRUE(log.has("Share table is full (8 grants) — refusing the install (never evicting)"));
  // One already present is still "installed".
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x10), kOwnerA).data(), 416), 0);

  for (int i = 0; i < OwnerTrust_Share_MAX_TOMBSTONES; ++i)
    ASSERT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x80 + i, 0), kOwnerA).data(), 302), 0);
  const std::vector<uint8_t> before(g_OwnerTrust.shares, g_OwnerTrust.shares + g_OwnerTrust.sharesLength);
  EXPECT_EQ(before.size(), OwnerTrust_Share_REGION_MAX);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x10, 0), kOwnerA).data(), 302), -11);
  EXPECT_TRUE(log.has("tombstone list is full"));
  EXPECT_EQ(std::vector<uint8_t>(g_OwnerTrust.shares, g_OwnerTrust.shares + g_OwnerTrust.sharesLength), before);
  EXPECT_EQ(OwnerTrust_Share_Count(), 8);
  // A tombstoned id revoked again is already in effect.
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x80, 0), kOwnerA).data(), 302), 0);
  // Revoke-all is the way out.
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 1), kOwnerA).data(), 302), 0);
  EXPECT_EQ(g_OwnerTrust.sharesLength, 16);
}

TEST_F(ShareGrantsTest, AFailedCommitChangesNothing)
{
  const Bytes first = SignGrant(MakeGrant(0x41), kOwnerA);
  ASSERT_EQ(OwnerTrust_Share_Install(first.data(), 416), 0);
  const std::vector<uint8_t> before(g_OwnerTrust.shares, g_OwnerTrust.shares + g_OwnerTrust.sharesLength);
  std::filesystem::create_directories(root_.device(OwnerTrust_STORE_TMP_PATH) + "/in-the-way");
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x42), kOwnerA).data(), 416), -15);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x41, 0), kOwnerA).data(), 302), -15);
  EXPECT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 5), kOwnerA).data(), 302), -15);
  EXPECT_EQ(log.count("Could not persist the shares region: -6"), 3);
  EXPECT_EQ(std::vector<uint8_t>(g_OwnerTrust.shares, g_OwnerTrust.shares + g_OwnerTrust.sharesLength), before);
  EXPECT_EQ(OwnerTrust_Share_Count(), 1);
  EXPECT_EQ(OwnerTrust_Share_GetEpoch(), 0u);
  std::filesystem::remove_all(root_.device(OwnerTrust_STORE_TMP_PATH));
  EXPECT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x42), kOwnerA).data(), 416), 0);
  EXPECT_EQ(OwnerTrust_Share_Count(), 2);
}

TEST_F(ShareGrantsTest, GrantsAndRevocationsSignedByThePythonOwnerClientVerify)
{
  const std::string owner = ExportPrivateKey(kOwnerA), pending = ExportPrivateKey(kOwnerB);
  const std::string dir = root_.base() + "/python";
  std::filesystem::create_directories(dir);
  const std::string common = std::string("\"--device\",\"") + kDevice + "\",\"--mail\",\"r@example.com\"";
  share_test::RunShareClient(
      dir, "[[\"grant\",\"--key\",\"" + owner + "\",\"--out\",\"" + dir + "/g1\",\"--grant-id\",\"" + Id(0x71).text +
               "\",\"--recipient\",\"" + kRecipient + "\"," + common + ",\"--scope\",\"3\",\"--expires\",\"" +
               std::to_string(kNowSeconds + 3600) + "\"]," + "[\"grant\",\"--key\",\"" + owner + "\",\"--out\",\"" +
               dir + "/g2\",\"--grant-id\",\"" + Id(0x72).text + "\"," + common + ",\"--tamper\"]," +
               "[\"grant\",\"--key\",\"" + pending + "\",\"--out\",\"" + dir + "/g3\",\"--grant-id\",\"" +
               Id(0x73).text + "\"," + common + "]," + "[\"revoke\",\"--key\",\"" + pending + "\",\"--out\",\"" + dir +
               "/r1\",\"--device\",\"" + kDevice + "\",\"--grant-id\",\"" + Id(0x71).text + "\",\"--time\",\"7\"]]");
  const Bytes g1 = ownership_test::Bytes(dir + "/g1");
  ASSERT_EQ(g1.size(), 416u);
  EXPECT_EQ(OwnerTrust_Share_Install(g1.data(), g1.size()), 0);
  EXPECT_EQ(OwnerTrust_Share_Install(ownership_test::Bytes(dir + "/g2").data(), 416), -4);
  EXPECT_EQ(OwnerTrust_Share_Install(ownership_test::Bytes(dir + "/g3").data(), 416), -5);
  ShareGrant parsed;
  ASSERT_EQ(OwnerTrust_Share_GetByIndex(0, &parsed), 0);
  EXPECT_STREQ(parsed.recipient.text, kRecipient);
  EXPECT_EQ(parsed.scope, 3u);
  EXPECT_EQ(parsed.scheme, 1);
  uuid recipient;
  uuid_Parse(&recipient, kRecipient);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(recipient.bytes), 1);
  const Bytes r1 = ownership_test::Bytes(dir + "/r1");
  EXPECT_EQ(OwnerTrust_Share_Revoke(r1.data(), r1.size()), 0);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(recipient.bytes), 0);
  EXPECT_EQ(OwnerTrust_Share_Count(), 0);
}

}  // namespace
