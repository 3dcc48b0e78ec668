// Owner verification with the key server on a driven clock: when "GetPublicKey" requests go
// out for Pending owners, what a reply may stage, the promotion rule over certificates of
// the right and the wrong kind, the re-verification of Verified owners at start, and the
// share-mail poll for recipients whose mail is not verified yet.
// Requests are read from the bus queue and answered by raising the reply event on them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../comm/cloud/BusQueue.h"
#include "../ShareFixture.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareBind.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareJSON.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cloud_test::Queued;

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000c1";
constexpr const char* kFirst = "0f000000-0000-4000-8000-000000000001";
constexpr const char* kSecond = "0f000000-0000-4000-8000-000000000002";
constexpr const char* kStrangerId = "0f000000-0000-4000-8000-000000000003";
constexpr const char* kMail = "owner@example.com";

uuid Id(const char* text)
{
  uuid id{};
  uuid_Parse(&id, text);
  return id;
}

class CloudSync : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{1767225600000, 1000000};
  vorn_test::TestMaster master_;
  CloudClientSession* session_ = nullptr;

  void SetUp() override
  {
    g_SystemTimeMS_IsSet = 1;
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    ComValue id, network, identity;
    for (ComValue* v : {&id, &network, &identity})
      ComValue_Clear(v);
    ComValue_Parse((std::string("UUID(") + kDevice + ")").c_str(), &id);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 1, &id), 0);
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    // A stand-in for the encrypted session: a session on the auth network.
    ComValue_Parse((std::string("UUID(") + Auth_Client_CONFIG_NETWORK + ")").c_str(), &network);
    ComValue_Parse("STRING(Core)", &identity);
    CloudClientNetwork* net = nullptr;
    ASSERT_EQ(CloudClient_NewNetwork(nullptr, &network, &net), 0);
    ASSERT_EQ(CloudClientNetwork_OpenSession(net, &identity, nullptr, &g_AuthClient->serverId, &session_), 0);
    Online(true);
    std::filesystem::create_directories(root_.device("/etc/vorn/certs"));
    ASSERT_GE(OwnerTrust_Initialize(), 0);
    for (const char* owner : {kFirst, kSecond, kStrangerId})
      vorn_test::EnsureKeyPair(owner);
  }

  void TearDown() override
  {
    OwnerTrust_Share_Dispose();
    OwnerTrust_Attest_Dispose();
    ComID_Clear(&g_VornCore.deviceId);
    OwnerTrust_CloudSync_Dispose();
    OwnerTrust_Dispose();
    g_AuthClient->encryptedSession = nullptr;
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    g_SystemTimeMS_IsSet = 0;
  }

  void Online(bool online) { g_AuthClient->encryptedSession = online ? session_->session : nullptr; }
  static uint64_t Now() { return SystemMonotonicMS(nullptr); }

  // The key store's key of the id as an owner-class record; signed by the master when asked,
  // with that expiry (wall-clock ms).
  ComPublicKey* Key(const char* id, bool certified, uint64_t expiry = 0, const char* mail = kMail)
  {
    ComPublicKey* key = vorn_test::OwnerKey(id, ComKey_KeyType_Owner, mail);
    if (certified) master_.Sign(key, expiry);
    return key;
  }
  void AddOwner(const char* id, bool verified, uint64_t expiry = 0)
  {
    ComPublicKey* key = Key(id, verified, expiry);
    ASSERT_EQ(OwnerTrust_AddOwner(key), 0) << id;
    ComPublicKey_DisposePtr(&key);
  }
  int OwnerState(const char* id)
  {
    const uuid u = Id(id);
    OwnerTrustOwnerInfo info{};
    return OwnerTrust_GetOwner(OwnerTrust_FindOwner(u.bytes), &info) == 0 ? info.state : 0;
  }

  static Bytes Blob(ComPublicKey* key)
  {
    Bytes out(2048);
    size_t length = out.size();
    EXPECT_GT(ComPublicKey_ToBytes(key, out.data(), &length), 0);
    out.resize(length);
    return out;
  }

  // The outstanding requests' ids, in queue order.
  static std::vector<std::string> Asked()
  {
    std::vector<std::string> ids;
    for (ComMessage* m : Queued("GetPublicKey")) {
      const Bytes body(m->body.start, m->body.start + m->body.written);
      EXPECT_EQ(body.size(), 17u);
      EXPECT_EQ(body[0], 1);
      char text[UUID_TEXT_LENGTH + 1];
      uuid_ToString(body.data() + 1, text);
      ids.emplace_back(text);
    }
    return ids;
  }

  // Answers the outstanding request with the body, then lets it leave the queue.
  static void Answer(const Bytes& body)
  {
    auto queued = Queued("GetPublicKey");
    ASSERT_EQ(queued.size(), 1u);
    ComMessage reply{};
    ComMessage_Initialize(&reply, ComMessage_Type_Response, 2048);
    Buffer_AddBuffer(&reply.body, body.data(), uint32_t(body.size()));
    ComMessage_EventCallback(queued[0], ComMessage_Event_RESPONSE, &reply, Now());
    ComMessage_Dispose(&reply);
    Forget();
  }
  // The request leaves the queue unanswered.
  static void Forget()
  {
    for (ComMessage* m : Queued("GetPublicKey")) {
      ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, Now());
      ComMessage_RemoveCallback(m, nullptr);
      m->method.type = ComValue_Type_NONE;  // no longer counted as queued
    }
  }
  static Bytes Reply(uint8_t version, uint8_t status, const Bytes& cert)
  {
    Bytes body{version, status};
    body.insert(body.end(), cert.begin(), cert.end());
    return body;
  }
};

TEST_F(CloudSync, PendingOwnersAreAskedForThirtySecondsAfterTheyAreSeenThenTenApartThenEveryFifteenMinutes)
{
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), 0u);  // unowned
  AddOwner(kFirst, false);
  AddOwner(kSecond, false);
  const uint64_t seen = Now();
  EXPECT_EQ(OwnerTrust_CloudSync_Work(seen), seen + 30000);
  clock_.advance(29999);
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), seen + 30000);
  EXPECT_TRUE(Asked().empty());
  clock_.advance(1);
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), seen + 40000);
  EXPECT_EQ(Asked(), std::vector<std::string>{kFirst});
  clock_.advance(10000);
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), 0u);  // one request at a time
  Forget();
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), seen + 40000 + 900000);
  EXPECT_EQ(Asked(), std::vector<std::string>{kSecond});
  Forget();
  clock_.advance(900000 - 1);
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_TRUE(Asked().empty());
  clock_.advance(1);
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_EQ(Asked(), std::vector<std::string>{kFirst});  // the next round starts over
  Forget();

  // Offline, nothing is scheduled; back online the first poll is 30 s away again.
  Online(false);
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), 0u);
  Online(true);
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), Now() + 30000);
}

// What the pass after the worker's cycle needs: the next poll, at once for a staged reply or
// for state to drop when the session went away, nothing while idle.
TEST_F(CloudSync, TheDueTimeNamesThePollsAndAStagedReply)
{
  EXPECT_EQ(OwnerTrust_CloudSync_Due(Now()), UINT64_MAX) << "unowned";
  AddOwner(kFirst, false);
  EXPECT_EQ(OwnerTrust_CloudSync_Due(Now()), Now()) << "a pending owner not yet scheduled";
  const uint64_t seen = Now();
  OwnerTrust_CloudSync_Work(seen);
  EXPECT_EQ(OwnerTrust_CloudSync_Due(seen), seen + 30000);
  clock_.advance(29999);
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_TRUE(Asked().empty()) << "nothing happens before the due time";
  clock_.advance(1);
  OwnerTrust_CloudSync_Work(Now());
  ASSERT_EQ(Asked(), std::vector<std::string>{kFirst});
  EXPECT_EQ(OwnerTrust_CloudSync_Due(Now()), UINT64_MAX) << "the reply's handler stages it";
  ComPublicKey* cert = Key(kFirst, true, SystemTimeMS(nullptr) + 3600000);
  Answer(Reply(1, 0, Blob(cert)));
  ComPublicKey_DisposePtr(&cert);
  EXPECT_EQ(OwnerTrust_CloudSync_Due(Now()), Now()) << "staged";
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_EQ(OwnerTrust_CloudSync_Due(Now()), Now() + 30000) << "the share-mail poll";
  Online(false);
  EXPECT_EQ(OwnerTrust_CloudSync_Due(Now()), Now()) << "its schedule is dropped";
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_EQ(OwnerTrust_CloudSync_Due(Now()), UINT64_MAX);
}

TEST_F(CloudSync, ARepliedCertificatePromotesTheOwnerOnTheNextPass)
{
  AddOwner(kFirst, false);
  OwnerTrust_CloudSync_Work(Now());
  clock_.advance(30000);
  OwnerTrust_CloudSync_Work(Now());
  ASSERT_EQ(Asked(), std::vector<std::string>{kFirst});
  ComPublicKey* cert = Key(kFirst, true, SystemTimeMS(nullptr) + 3600000);
  Answer(Reply(1, 0, Blob(cert)));
  ComPublicKey_DisposePtr(&cert);
  EXPECT_EQ(OwnerState(kFirst), OwnerTrust_Owner_PENDING);  // staged only
  // No Pending owner left; on the Verified device the share-mail poll is scheduled.
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), Now() + 30000);
  EXPECT_EQ(OwnerState(kFirst), OwnerTrust_Owner_VERIFIED);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_VERIFIED);
  // No recipient's mail identity waits: the share-mail poll asks nothing and looks again
  // every 15 minutes.
  clock_.advance(30000);
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), Now() + 900000);
  EXPECT_TRUE(Asked().empty());
}

TEST_F(CloudSync, RepliesThatCarryNoCertificateStageNothing)
{
  AddOwner(kFirst, false);
  ComPublicKey* cert = Key(kFirst, true);
  const Bytes good = Blob(cert);
  ComPublicKey_DisposePtr(&cert);
  struct Case {
    Bytes body;
    const char* line;  // null: nothing logged
  } cases[] = {
      {{}, nullptr},
      {Reply(2, 0, good), "GetPublicKey: unknown response version 2"},
      {Reply(1, 1, good), nullptr},
      {{1}, nullptr},
      {Reply(1, 0, {}), "GetPublicKey: refusing a 0 byte payload"},
      {Reply(1, 0, Bytes(1025, 1)), "GetPublicKey: refusing a 1025 byte payload"},
      {Reply(1, 0, Bytes(40, 1)), "GetPublicKey: could not parse the returned key (-3)"},
  };
  const uint64_t start = Now();
  OwnerTrust_CloudSync_Work(start);
  for (const Case& c : cases) {
    clock_.advance(900000);
    OwnerTrust_CloudSync_Work(Now());
    vorn_test::LogCapture log;
    Answer(c.body);
    OwnerTrust_CloudSync_Work(Now());
    EXPECT_EQ(OwnerState(kFirst), OwnerTrust_Owner_PENDING) << c.body.size();
    if (c.line)
      EXPECT_EQ(log.count(c.line), 1) << c.line;
    else
      EXPECT_EQ(log.count("GetPublicKey"), 0) << c.body.size();
  }
}

TEST_F(CloudSync, OnlyACertificateOfExactlyThePendingKeyPromotes)
{
  AddOwner(kFirst, false);
  const int denied = OwnerTrust_CloudSync_GetDeniedCerts();
  struct Case {
    const char* name;
    const char* keyOf;  // whose key pair the certificate holds
    const char* id;     // the id it names
    const char* mail;
    bool certified;
    int expected;
    int deniedMore;
  } cases[] = {
      {"unsigned", kFirst, kFirst, kMail, false, -2, 0},
      {"no such owner", kStrangerId, kStrangerId, kMail, true, -3, 1},
      {"another RSA key", kSecond, kFirst, kMail, true, -3, 1},
      {"mail in other case", kFirst, kFirst, "Owner@example.com", true, -3, 1},
      {"exactly the pending key", kFirst, kFirst, kMail, true, 0, 0},
      {"already Verified", kFirst, kFirst, kMail, true, -1, 0},
  };
  int expectedDenied = denied;
  for (const Case& c : cases) {
    ComPublicKey* cert = Key(c.keyOf, false, 0, c.mail);
    uuid_Parse(&cert->id, c.id);
    if (c.certified) master_.Sign(cert);
    EXPECT_EQ(OwnerTrust_PromotePendingWithCert(cert), c.expected) << c.name;
    expectedDenied += c.deniedMore;
    EXPECT_EQ(OwnerTrust_CloudSync_GetDeniedCerts(), expectedDenied) << c.name;
    EXPECT_EQ(OwnerState(kFirst),
              c.expected == 0 || c.expected == -1 ? OwnerTrust_Owner_VERIFIED : OwnerTrust_Owner_PENDING)
        << c.name;
    ComPublicKey_DisposePtr(&cert);
  }
  EXPECT_EQ(OwnerTrust_PromotePendingWithCert(nullptr), -2);
  // The certificate is what the owner now holds.
  ComPublicKey* held = nullptr;
  ASSERT_EQ(OwnerTrust_GetOwnerKey(0, &held), 0);
  EXPECT_EQ(OwnerTrust_VerifyOwnerCert(held), 0);
  ComPublicKey_DisposePtr(&held);
}

TEST_F(CloudSync, AtStartVerifiedOwnersAreCheckedAgain)
{
  EXPECT_EQ(OwnerTrust_CloudSync_BootVerify(), 0);  // unowned
  const uint64_t wall = SystemTimeMS(nullptr);
  AddOwner(kFirst, true);                 // no expiry
  AddOwner(kSecond, true, wall + 60000);  // expires in a minute
  EXPECT_EQ(OwnerTrust_CloudSync_BootVerify(), 1);

  // Before the wall clock is set, the expiring certificate waits; the first pass after the
  // clock is set checks it again.
  g_SystemTimeMS_IsSet = 0;
  EXPECT_EQ(OwnerTrust_CloudSync_BootVerify(), -2);
  EXPECT_EQ(OwnerState(kSecond), OwnerTrust_Owner_VERIFIED);
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_EQ(OwnerState(kSecond), OwnerTrust_Owner_VERIFIED);
  clock_.advance(120000);  // now expired
  g_SystemTimeMS_IsSet = 1;
  vorn_test::LogCapture log;
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_EQ(OwnerState(kSecond), OwnerTrust_Owner_PENDING);
  EXPECT_EQ(OwnerState(kFirst), OwnerTrust_Owner_VERIFIED);
  EXPECT_EQ(log.count(std::string("STORED OWNER CERT FOR ") + kSecond +
                      " FAILED RE-VERIFICATION AGAINST THE MASTERKEY (-8) — downgrading that owner to Pending"),
            1);
  // Checked once: the deferral is over.
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_EQ(log.count("FAILED RE-VERIFICATION"), 1);
  EXPECT_EQ(OwnerTrust_CloudSync_BootVerify(), 1);
}

TEST_F(CloudSync, RecipientsMailsAreAskedForOnAVerifiedDeviceAndRepliesForOthersAreDropped)
{
  // A Verified device whose owner granted a share to a recipient with a plain key.
  ComID_Parse(kDevice, &g_VornCore.deviceId);
  share_test::EnsureTypedKeyPair(kDevice, ComKey_KeyType_Device);
  AddOwner(kFirst, true);
  ShareGrant grant{};
  grant.kind = 1;
  grant.grantId = share_test::Id(0x51);
  grant.deviceId = Id(kDevice);
  grant.recipient = Id(kStrangerId);
  std::strcpy(grant.mail, "r@example.com");
  grant.scope = 1;
  grant.issuedAt = uint64_t(SystemTimeMS(nullptr) / 1000);
  grant.scheme = 1;
  uint8_t body[OwnerTrust_Share_GRANT_BODY_SIZE];
  OwnerTrust_Share_GrantSignBody(&grant, body, sizeof body);
  const Bytes signature = share_test::SignWith(kFirst, body, sizeof body);
  std::memcpy(grant.signature, signature.data(), signature.size());
  Bytes bytes(OwnerTrust_Share_GRANT_SIZE);
  OwnerTrust_Share_SerializeGrant(&grant, bytes.data(), bytes.size());
  ASSERT_EQ(OwnerTrust_Share_Install(bytes.data(), bytes.size()), 0);

  const uint64_t seen = Now();
  EXPECT_EQ(OwnerTrust_CloudSync_Work(seen), seen + 30000);
  clock_.advance(29999);
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_TRUE(Asked().empty());
  clock_.advance(1);
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), seen + 40000);
  EXPECT_EQ(Asked(), std::vector<std::string>{kStrangerId});
  Forget();
  // The round found nobody else: the next one comes 15 minutes later and asks again.
  clock_.advance(10000);
  EXPECT_EQ(OwnerTrust_CloudSync_Work(Now()), seen + 40000 + 900000);
  EXPECT_TRUE(Asked().empty());
  clock_.advance(900000);
  OwnerTrust_CloudSync_Work(Now());
  ASSERT_EQ(Asked(), std::vector<std::string>{kStrangerId});

  // A reply that names another identity is dropped: nothing is stored for the recipient.
  ComPublicKey* other = Key(kSecond, true, SystemTimeMS(nullptr) + 3600000);
  Answer(Reply(1, 0, Blob(other)));
  ComPublicKey_DisposePtr(&other);
  vorn_test::LogCapture log;
  OwnerTrust_CloudSync_Work(Now());
  EXPECT_EQ(log.count(std::string("GetPublicKey: share reply names ") + kSecond + ", asked for " + kStrangerId +
                      " — dropped"),
            1);
  EXPECT_EQ(OwnerTrust_Share_HasMailCert(grant.recipient.bytes), 0);
  EXPECT_EQ(OwnerState(kSecond), 0);  // and no owner came of it
}

TEST_F(CloudSync, ACertificateOfAnotherMasterIsDowngradedAtStart)
{
  AddOwner(kFirst, true);
  ASSERT_EQ(OwnerTrust_GetState(), OwnerTrust_State_VERIFIED);
  {
    vorn_test::TestMaster other;  // the device now trusts another master key
    EXPECT_EQ(OwnerTrust_CloudSync_BootVerify(), -1);
  }
  EXPECT_EQ(OwnerState(kFirst), OwnerTrust_Owner_PENDING);
  EXPECT_EQ(OwnerTrust_CloudSync_BootVerify(), 0);  // no longer Verified
}

}  // namespace
