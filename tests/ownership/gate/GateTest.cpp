// The authorisation gate: the table of ownership state, scope and signer, the rate-limited
// denial line, and the pinned owner keys the session layer checks signatures with.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Gate.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Rights.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "OwnerRecords.h"
#include "TestSupport.h"

namespace {

constexpr const char* kA = "0a000000-0000-4000-8000-00000000000a";  // Verified owner
constexpr const char* kB = "0b000000-0000-4000-8000-00000000000b";  // Pending owner
constexpr const char* kR = "0c000000-0000-4000-8000-00000000000c";  // in the rights text
constexpr const char* kS = "0d000000-0000-4000-8000-00000000000d";  // a stranger
constexpr const char* kSrc = "UUID(77777777-0000-4000-8000-000000000077)";

ComMessage Message(const char* signer, bool validated = true, const char* method = "GetRights")
{
  ComMessage m;
  ComMessage_Clear(&m);
  ComValue_SetString(&m.method, method, 1);
  ComValue_Parse(kSrc, &m.src);
  if (signer) {
    uuid id;
    uuid_Parse(&id, signer);
    std::memcpy(m.cryptography.signer, id.bytes, UUID_SIZE);
    m.cryptography.RSA_Validated = validated ? 1 : 0;
  }
  return m;
}

class GateTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    for (const char* id : {kA, kB, kR, kS})
      vorn_test::EnsureKeyPair(id);
  }
  void AddOwner(const char* id, bool verified) { record_.AddOwner(id, verified ? &master_ : nullptr); }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::TestMaster master_;
  vorn_test::OwnershipRecord record_;
};

TEST_F(GateTest, StateScopeAndSigner)
{
  struct Case {
    const char* signer;  // none: unsigned
    int scope;
    int unowned, pending, verified;  // admitted in each ownership state
  };
  const Case cases[] = {
      {nullptr, 0, 1, 0, 0}, {nullptr, 1, 0, 0, 0}, {nullptr, 2, 0, 0, 0}, {nullptr, 3, 0, 0, 0},
      {kA, 0, 1, 0, 1},      {kA, 1, 0, 0, 1},      {kA, 2, 0, 0, 1},      {kA, 3, 0, 0, 0},
      {kA, -1, 0, 0, 0},     {kB, 0, 1, 1, 1},      {kB, 1, 0, 0, 0},      {kB, 2, 0, 0, 0},
      {kR, 0, 1, 1, 1},      {kR, 1, 0, 0, 0},      {kS, 0, 1, 0, 0},      {kS, 1, 0, 0, 0},
  };
  auto check = [&](int Case::*column, const char* state) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(state) + ", signer " + (c.signer ? c.signer : "none") + ", scope " +
                   std::to_string(c.scope));
      const ComMessage m = Message(c.signer);
      EXPECT_EQ(OwnerTrust_AuthorizeMessage(&m, c.scope), c.*column);
      uuid id{};
      if (c.signer) uuid_Parse(&id, c.signer);
      EXPECT_EQ(OwnerTrust_Authorize(c.signer ? id.bytes : nullptr, c.scope), c.*column);
    }
  };
  check(&Case::unowned, "Unowned");
  // Pending: B's key is not certified yet; R holds a right.
  AddOwner(kB, false);
  ASSERT_EQ(OwnerTrust_Rights_SetString((std::string(kR) + "#!R!!!;").c_str()), 0);
  check(&Case::pending, "Pending");
  // Verified: A is certified, B still Pending.
  AddOwner(kA, true);
  check(&Case::verified, "Verified");

  // A signer id without the validated flag counts as unsigned.
  const ComMessage notValidated = Message(kA, false);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&notValidated, 0), 0);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(nullptr, 0), 0);
  // The all-zero id in the rights text stands for every validated signer, never the unsigned.
  ASSERT_EQ(OwnerTrust_Rights_SetString("00000000-0000-0000-0000-000000000000#L!!!!;"), 0);
  const ComMessage stranger = Message(kS);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&stranger, 0), 1);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&stranger, 1), 0);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&notValidated, 0), 0);
  EXPECT_EQ(OwnerTrust_Share_Authorizes(stranger.cryptography.signer, 0), 0);  // no share grants here
  EXPECT_EQ(OwnerTrust_Share_Authorizes(stranger.cryptography.signer, 1), 0);
}

TEST_F(GateTest, DenialsAreLoggedOncePerSecondWithTheSuppressedCount)
{
  // Earlier denials of this process are written out first.
  const ComMessage unsignedRequest = Message(nullptr);
  clock_.advance(OwnerTrust_DENIAL_LOG_MS);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&unsignedRequest, 1), 0);
  clock_.advance(OwnerTrust_DENIAL_LOG_MS);
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&unsignedRequest, 1), 0);
  clock_.advance(400);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&unsignedRequest, 1), 0);
  clock_.advance(599);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&unsignedRequest, 3), 0);
  ASSERT_EQ(log.count("Denied: "), 1);
  const vorn_test::LogCapture::Line* first = log.find("Denied: ");
  EXPECT_EQ(first->level, VLOG_LEVEL_WRN);
  EXPECT_EQ(first->tag, "OwnerTrust");
  EXPECT_EQ(first->text, std::string("Denied: signer (unsigned), scope 1, ownership state 0, method GetRights, src ") +
                             kSrc + " — the request carried no validated signature");

  clock_.advance(1);
  AddOwner(kB, false);
  ComMessage signedRequest = Message(kS);
  ComValue_Parse("UI8(7)", &signedRequest.method);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&signedRequest, 0), 0);
  ASSERT_EQ(log.count("Denied: "), 2);
  EXPECT_EQ(log.all().back().text, std::string("Denied: signer ") + kS +
                                       ", scope 0, ownership state 1, method UI8, src " + kSrc +
                                       " (+2 denials suppressed)");
  // The count starts again, also when the level filters the line out.
  clock_.advance(OwnerTrust_DENIAL_LOG_MS);
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&signedRequest, 0), 0);
  VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
  clock_.advance(OwnerTrust_DENIAL_LOG_MS);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&signedRequest, 0), 0);
  EXPECT_EQ(log.count("Denied: "), 3);
  EXPECT_EQ(log.count("suppressed"), 1);
}

// The public key bytes of an RSA key.
std::string Der(ComKey* key)
{
  uint8_t out[512];
  size_t length = 0;
  EXPECT_EQ(ComKey_ToBytes(key, ComKey_Form_Public, out, sizeof out, &length), 0);
  return std::string(reinterpret_cast<char*>(out), length);
}

TEST_F(GateTest, PinnedKeysFollowTheOwnersBlobs)
{
  AddOwner(kA, true);
  AddOwner(kB, false);
  uuid a, b, s;
  uuid_Parse(&a, kA);
  uuid_Parse(&b, kB);
  uuid_Parse(&s, kS);
  vorn_test::LogCapture log;
  ComKey* pinA = OwnerTrust_GetPinnedSignerKey(a.bytes);
  ASSERT_NE(pinA, nullptr);
  EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(a.bytes), pinA);  // reused while the blob is unchanged
  ASSERT_NE(OwnerTrust_GetPinnedSignerKey(b.bytes), nullptr);
  EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(s.bytes), nullptr);
  EXPECT_TRUE(log.all().empty());  // a non-owner is not logged
  EXPECT_EQ(OwnerTrust_IsOwnerUuid(a.bytes), 1);
  EXPECT_EQ(OwnerTrust_IsOwnerUuid(s.bytes), 0);
  uuid zero{};
  EXPECT_EQ(OwnerTrust_IsOwnerUuid(zero.bytes), 0);

  // A's key replaced by S's key pair under A's id: the pin gives the new key.
  ComPublicKey* current = vorn_test::OwnerKey(kA);
  const std::string before = Der(current->key);
  ComPublicKey_DisposePtr(&current);
  EXPECT_EQ(Der(pinA), before);
  ComPublicKey* replacement = vorn_test::OwnerKey(kS, ComKey_KeyType_Owner, "owner@example.com", &master_);
  uuid_Set(&replacement->id, a.bytes);
  master_.Sign(replacement);
  ASSERT_EQ(OwnerTrust_ReplaceOwnerKey(a.bytes, replacement), 0);
  ComKey* pinned = OwnerTrust_GetPinnedSignerKey(a.bytes);
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(Der(pinned), Der(replacement->key));
  EXPECT_NE(Der(pinned), before);
  ComPublicKey_DisposePtr(&replacement);
  OwnerTrust_Authorize_InvalidatePin();
  ASSERT_NE(OwnerTrust_GetPinnedSignerKey(a.bytes), nullptr);
}

TEST_F(GateTest, OwnersWithoutUsableKeyMaterialGetNoPin)
{
  // Stored records written by hand: owner 0 with no blob at all, then with a blob that
  // does not parse.
  uuid a;
  uuid_Parse(&a, kA);
  const std::string garbage(30, '\x02');
  for (const bool withBlob : {false, true}) {
    SCOPED_TRACE(withBlob ? "a blob that does not parse" : "no blob");
    OwnerTrustStoreRecord stored;
    OwnerTrust_Store_RecordDefault(&stored);
    stored.state = stored.owner0State = 1;
    stored.ownerCount = 1;
    stored.ownerId = a;
    if (withBlob) {
      stored.key = reinterpret_cast<const uint8_t*>(garbage.data());
      stored.keyLength = uint16_t(garbage.size());
    }
    ASSERT_EQ(OwnerTrust_Store_Save(&stored), 0);
    ASSERT_EQ(OwnerTrust_Initialize(), 0);
    ASSERT_EQ(OwnerTrust_IsOwnerUuid(a.bytes), 1);
    vorn_test::LogCapture log;
    EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(a.bytes), nullptr);
    EXPECT_TRUE(log.has(withBlob ? "Could not parse the stored owner key for pinning: -4"
                                 : "The owner has no pinned key material — signatures cannot be verified"));
  }
}

}  // namespace

// The layers below ownership ask through the gate's slots: filled by OwnerTrust_Initialize they
// give ownership's answers; emptied, every slot refuses, even for a Verified owner.
TEST_F(GateTest, SlotsGiveOwnershipsAnswersAndRefuseWhenEmpty)
{
  AddOwner(kA, true);
  uuid a, s;
  uuid_Parse(&a, kA);
  uuid_Parse(&s, kS);
  ComPublicKey* ownerKey = vorn_test::OwnerKey(kA, ComKey_KeyType_Owner, "owner@example.com", &master_);
  const ComMessage owner = Message(kA), stranger = Message(kS), unsigned_ = Message(nullptr);
  struct Case {
    const ComMessage* message;
    int scope;
    int admitted;
  };
  const Case cases[] = {{&owner, Gate_Scope_USER, 1},
                        {&owner, Gate_Scope_OWNER, 1},
                        {&stranger, Gate_Scope_USER, 0},
                        {&unsigned_, Gate_Scope_USER, 0},
                        {&owner, Gate_Scope_OWNER2 + 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    EXPECT_EQ(Gate_AuthorizeMessage(c.message, c.scope), c.admitted);
  }
  EXPECT_EQ(Gate_AuthorizeMessage(nullptr, Gate_Scope_USER), 0);
  EXPECT_EQ(Gate_IsOwner(a.bytes), 1);
  EXPECT_EQ(Gate_IsOwner(s.bytes), 0);
  ASSERT_NE(Gate_PinnedSignerKey(a.bytes), nullptr);
  EXPECT_EQ(Gate_PinnedSignerKey(a.bytes), OwnerTrust_GetPinnedSignerKey(a.bytes));
  EXPECT_EQ(Gate_PinnedSignerKey(s.bytes), nullptr);
  EXPECT_EQ(Gate_LiveGrantRecipient(ownerKey), 0);  // an owner, and no share grants here

  Gate_Install(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    EXPECT_EQ(Gate_AuthorizeMessage(c.message, c.scope), 0);
  }
  EXPECT_EQ(Gate_IsOwner(a.bytes), 0);
  EXPECT_EQ(Gate_PinnedSignerKey(a.bytes), nullptr);
  EXPECT_EQ(Gate_LiveGrantRecipient(ownerKey), 0);
  ComPublicKey_DisposePtr(&ownerKey);
  OwnerTrust_InstallGate();
  EXPECT_EQ(Gate_AuthorizeMessage(&owner, Gate_Scope_OWNER), 1);
}
