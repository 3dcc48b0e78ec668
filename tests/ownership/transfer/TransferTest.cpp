// Owner key rotation: the layout's codec, every refusal in its order, and a rotation that
// lands the owner Pending (an unsigned new key) or keeps it Verified (a master-signed one).
// The instructions are built and signed here with the owners' key pairs of the key store.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share_Transfer.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000d1";
constexpr const char* kA = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "0a000000-0000-4000-8000-00000000000b";
constexpr const char* kPending = "0a000000-0000-4000-8000-0000000000cc";
constexpr const char* kStranger = "0a000000-0000-4000-8000-0000000000dd";

uuid Id(const char* text)
{
  uuid id{};
  uuid_Parse(&id, text);
  return id;
}

// A fresh 1024-bit key pair for an id, kept in memory (the key store keeps the old one).
struct NewKey {
  ComPrivateKey priv{};
  explicit NewKey(const char* id)
  {
    EXPECT_EQ(ComPrivateKey_Initialize(&priv, nullptr, 0), 0);
    EXPECT_EQ(ComPrivateKey_Generate(&priv, ComKey_Size_1024, id, ComKey_KeyType_Owner), 0);
  }
  ~NewKey() { ComPrivateKey_Dispose(&priv); }
  // Its public record as a blob: format 3, that type and mail, master-signed when given.
  Bytes Blob(const char* mail = "owner@example.com", uint8_t type = ComKey_KeyType_Owner,
             vorn_test::TestMaster* master = nullptr)
  {
    ComPublicKey pub{};
    ComPublicKey_Initialize(&pub, nullptr, 0);
    EXPECT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
    ComPublicKey_SetVersion(&pub, 3);
    pub.keyType = type;
    ComPublicKey_SetMail(&pub, mail);
    if (master) master->Sign(&pub);
    Bytes out(2048);
    size_t length = out.size();
    EXPECT_GT(ComPublicKey_ToBytes(&pub, out.data(), &length), 0);
    out.resize(length);
    ComPublicKey_Dispose(&pub);
    return out;
  }
};

class Transfer : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::TestMaster master_;
  vorn_test::OwnershipRecord record_;

  void SetUp() override
  {
    g_SystemTimeMS_IsSet = 1;
    ASSERT_EQ(ComID_Unpack(Id(kDevice).bytes, &g_VornCore.deviceId), 1);
    vorn_test::EnsureKeyPair(kB, ComKey_Size_2048);  // B signs with scheme 2
    record_.AddOwner(kA, &master_);
    record_.AddOwner(kB, &master_);
    record_.AddOwner(kPending);
    vorn_test::EnsureKeyPair(kStranger);
  }
  void TearDown() override { g_SystemTimeMS_IsSet = 0; }

  // A rotation of A's key to `blob`, signed by A.
  OwnerTransfer Rotation(const Bytes& blob)
  {
    OwnerTransfer t{};
    t.kind = 1;
    uuid_Generate(&t.identifier);
    t.deviceId = Id(kDevice);
    t.newOwnerId = Id(kA);
    std::strcpy(t.newOwnerMail, "owner@example.com");
    t.keyLength = uint16_t(blob.size());
    std::memcpy(t.key, blob.data(), blob.size());
    t.time = 1767225600;
    t.expiresAt = 0;
    t.scheme = 1;
    return t;
  }
  // Signs with the key store's private key of the signer; the scheme follows its size.
  static void Sign(OwnerTransfer* t, const char* signer)
  {
    ComPrivateKey* priv = nullptr;
    ASSERT_EQ(ComPrivateKey_InitializePtr(signer, 0, &priv), 1);
    uint8_t body[2048];
    const int n = OwnerTrust_Share_TransferSignBody(t, body, sizeof body);
    ASSERT_EQ(n, int(146 + t->keyLength));
    size_t length = sizeof t->signature;
    ASSERT_EQ(ComKey_CreateSignature(ComPrivateKey_SoftUnlock(priv), body, size_t(n), t->signature, &length), 0);
    if (t->scheme == 1 || t->scheme == 2) t->scheme = length == 128 ? 1 : 2;
    ComPrivateKey_DisposePtr(&priv);
  }
  static Bytes Wire(const OwnerTransfer& t)
  {
    Bytes out(OwnerTrust_Share_TRANSFER_FIXED + OwnerTrust_Share_TRANSFER_KEY_MAX);
    const int n = OwnerTrust_Share_SerializeTransfer(&t, out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(size_t(std::max(n, 0)));
    return out;
  }
  static int Apply(const Bytes& wire) { return OwnerTrust_Share_Transfer(wire.data(), wire.size()); }
  static Bytes CurrentBlob(const char* id)
  {
    ComPublicKey* key = nullptr;
    EXPECT_EQ(OwnerTrust_GetOwnerKey(OwnerTrust_FindOwner(Id(id).bytes), &key), 0);
    Bytes out(2048);
    size_t length = out.size();
    ComPublicKey_ToBytes(key, out.data(), &length);
    out.resize(length);
    ComPublicKey_DisposePtr(&key);
    return out;
  }
  static int State(const char* id)
  {
    OwnerTrustOwnerInfo info{};
    return OwnerTrust_GetOwner(OwnerTrust_FindOwner(Id(id).bytes), &info) == 0 ? info.state : 0;
  }
};

TEST_F(Transfer, TheLayoutRoundTripsAndItsLengthsAreChecked)
{
  NewKey next(kA);
  OwnerTransfer t = Rotation(next.Blob());
  t.expiresAt = 0x0102030405060708ull;
  Sign(&t, kA);
  const Bytes wire = Wire(t);
  ASSERT_EQ(wire.size(), 389 + t.keyLength);
  EXPECT_EQ(wire[114] | wire[115] << 8, t.keyLength);  // K little-endian
  EXPECT_EQ(wire[124 + t.keyLength], 0x08);            // expiresAt little-endian
  EXPECT_EQ(wire[132 + t.keyLength], 1);               // scheme
  OwnerTransfer back{};
  ASSERT_EQ(OwnerTrust_Share_ParseTransfer(wire.data(), wire.size(), &back), 0);
  EXPECT_EQ(Wire(back), wire);
  EXPECT_STREQ(back.newOwnerMail, "owner@example.com");

  Bytes longer = wire;
  longer.push_back(0);
  Bytes bigK = wire;
  bigK[114] = 0x01;
  bigK[115] = 0x04;  // 1025
  EXPECT_EQ(OwnerTrust_Share_ParseTransfer(wire.data(), 388, &back), -1);
  EXPECT_EQ(OwnerTrust_Share_ParseTransfer(bigK.data(), bigK.size(), &back), -2);
  EXPECT_EQ(OwnerTrust_Share_ParseTransfer(longer.data(), longer.size(), &back), -3);
  EXPECT_EQ(OwnerTrust_Share_ParseTransfer(nullptr, wire.size(), &back), -1);
  uint8_t small[100];
  EXPECT_EQ(OwnerTrust_Share_SerializeTransfer(&t, small, sizeof small), -1);
  EXPECT_EQ(OwnerTrust_Share_TransferSignBody(&t, small, sizeof small), -1);
}

TEST_F(Transfer, EachRefusalComesInItsOrderAndChangesNothing)
{
  NewKey next(kA), forB(kB), forStranger(kStranger);
  const Bytes good = next.Blob();
  const Bytes before = CurrentBlob(kA);
  struct Case {
    const char* name;
    std::function<void(OwnerTransfer&)> change;  // applied before signing
    const char* signer;                          // null: the signature is left as zeros
    int expected;
    const char* line;
  } cases[] = {
      {"kind 2", [](OwnerTransfer& t) { t.kind = 2; }, kA, -1, nullptr},
      {"another device", [](OwnerTransfer& t) { t.deviceId = Id(kStranger); }, kA, -2, nullptr},
      {"no newOwnerId", [](OwnerTransfer& t) { t.newOwnerId = uuid{}; }, kA, -1, nullptr},
      {"no mail", [](OwnerTransfer& t) { t.newOwnerMail[0] = '\0'; }, kA, -1, nullptr},
      {"expired", [](OwnerTransfer& t) { t.expiresAt = 1767225600; }, kA, -8, nullptr},
      {"scheme 3", [](OwnerTransfer& t) { t.scheme = 3; }, kA, -1, nullptr},
      {"no key", [](OwnerTransfer& t) { t.keyLength = 0; }, kA, -13, nullptr},
      {"the current key, unsigned",
       [&](OwnerTransfer& t) {
         t.keyLength = uint16_t(before.size());
         std::memcpy(t.key, before.data(), before.size());
       },
       nullptr, -14, nullptr},
      {"no signature", [](OwnerTransfer&) {}, nullptr, -4,
       "Owner transfer refused: no verified owner's signature covers it"},
      {"signed by the Pending owner", [](OwnerTransfer&) {}, kPending, -5, nullptr},
      {"a stranger's signature", [](OwnerTransfer&) {}, kStranger, -4, nullptr},
      {"key does not parse",
       [](OwnerTransfer& t) {
         t.keyLength = 10;
         std::memset(t.key, 9, 10);
       },
       kA, -13, "Owner transfer refused: the embedded owner key does not parse"},
      {"a Share key",
       [&](OwnerTransfer& t) {
         const Bytes share = next.Blob("owner@example.com", ComKey_KeyType_Share);
         std::memcpy(t.key, share.data(), share.size());
       },
       kA, -13, "Owner transfer refused: the embedded key is not an owner-class key (v3 type 4)"},
      {"another id's key",
       [&](OwnerTransfer& t) {
         const Bytes other = forStranger.Blob();
         t.keyLength = uint16_t(other.size());
         std::memcpy(t.key, other.data(), other.size());
       },
       kA, -13, "Owner transfer refused: the embedded key is not newOwnerId's"},
      {"another mail", [](OwnerTransfer& t) { std::strcpy(t.newOwnerMail, "other@example.com"); }, kA, -13,
       "Owner transfer refused: newOwnerMail does not match the embedded key's mail"},
      {"not an owner",
       [&](OwnerTransfer& t) {
         const Bytes other = forStranger.Blob();
         t.newOwnerId = Id(kStranger);
         t.keyLength = uint16_t(other.size());
         std::memcpy(t.key, other.data(), other.size());
       },
       kA, -20, "Owner transfer refused: owner transfer is disabled"},
      {"a co-owner's key",
       [&](OwnerTransfer& t) {
         const Bytes other = forB.Blob();
         t.newOwnerId = Id(kB);
         t.keyLength = uint16_t(other.size());
         std::memcpy(t.key, other.data(), other.size());
       },
       kA, -14,
       "Owner transfer refused: 0a000000-0000-4000-8000-00000000000b is a co-owner's identity — an owner may not "
       "replace another owner's key"},
      {"the co-owner's own current key",
       [&](OwnerTransfer& t) {
         const Bytes other = CurrentBlob(kB);
         t.newOwnerId = Id(kB);
         t.keyLength = uint16_t(other.size());
         std::memcpy(t.key, other.data(), other.size());
       },
       kA, -14, nullptr},
  };
  for (const Case& c : cases) {
    OwnerTransfer t = Rotation(good);
    c.change(t);
    if (c.signer) Sign(&t, c.signer);
    vorn_test::LogCapture log;
    EXPECT_EQ(Apply(Wire(t)), c.expected) << c.name;
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 1) << c.name;
    }
    EXPECT_EQ(CurrentBlob(kA), before) << c.name;
    EXPECT_EQ(State(kA), OwnerTrust_Owner_VERIFIED) << c.name;
  }

  // An expiry needs the wall clock.
  g_SystemTimeMS_IsSet = 0;
  OwnerTransfer t = Rotation(good);
  t.expiresAt = 4102444800;
  Sign(&t, kA);
  EXPECT_EQ(Apply(Wire(t)), -9);
  Bytes cut = Wire(t);
  cut.pop_back();
  EXPECT_EQ(Apply(cut), -1);
}

TEST_F(Transfer, ARotationReplacesTheOwnersOwnKey)
{
  // Unsigned new key: the owner lands Pending; the mail matches in another letter case.
  NewKey next(kA);
  OwnerTransfer t = Rotation(next.Blob("Owner@Example.com"));
  Sign(&t, kA);
  ComKey* oldPin = OwnerTrust_GetPinnedSignerKey(Id(kA).bytes);
  ASSERT_NE(oldPin, nullptr);
  EXPECT_EQ(Apply(Wire(t)), 0);
  EXPECT_EQ(State(kA), OwnerTrust_Owner_PENDING);
  EXPECT_EQ(State(kB), OwnerTrust_Owner_VERIFIED);
  EXPECT_EQ(CurrentBlob(kA), next.Blob("Owner@Example.com"));
  // The pin is the new key: what the old key signs no longer verifies with it.
  ComKey* pin = OwnerTrust_GetPinnedSignerKey(Id(kA).bytes);
  ASSERT_NE(pin, nullptr);
  uint8_t signature[128];
  size_t length = sizeof signature;
  ComPrivateKey* old = nullptr;
  ASSERT_EQ(ComPrivateKey_InitializePtr(kA, 0, &old), 1);
  const uint8_t data[] = "request";
  ASSERT_EQ(ComKey_CreateSignature(ComPrivateKey_SoftUnlock(old), data, sizeof data, signature, &length), 0);
  EXPECT_NE(ComKey_VerifySignature(pin, data, sizeof data, signature, length), 0);
  ComPrivateKey_DisposePtr(&old);
  // Pending now, A may not rotate again; B, still Verified, rotates to a master-signed key
  // and stays Verified.
  NewKey again(kA);
  OwnerTransfer t2 = Rotation(again.Blob());
  length = sizeof t2.signature;
  uint8_t body[2048];
  const int n = OwnerTrust_Share_TransferSignBody(&t2, body, sizeof body);
  ASSERT_EQ(ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&next.priv), body, size_t(n), t2.signature, &length), 0);
  EXPECT_EQ(Apply(Wire(t2)), -5);

  NewKey forB(kB);
  OwnerTransfer t3 = Rotation(forB.Blob("owner@example.com", ComKey_KeyType_Owner, &master_));
  t3.newOwnerId = Id(kB);
  Sign(&t3, kB);
  EXPECT_EQ(Apply(Wire(t3)), 0);
  EXPECT_EQ(State(kB), OwnerTrust_Owner_VERIFIED);
}

TEST_F(Transfer, APendingDeviceTakesNoRotation)
{
  ASSERT_EQ(OwnerTrust_DowngradeOwner(Id(kA).bytes), 0);
  ASSERT_EQ(OwnerTrust_DowngradeOwner(Id(kB).bytes), 0);
  ASSERT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);
  NewKey next(kA);
  OwnerTransfer t = Rotation(next.Blob());
  Sign(&t, kA);
  EXPECT_EQ(Apply(Wire(t)), -5);
}

// The instruction built and signed by the Python owner client (raw RSA over the bare
// SHA-256, scheme 2 for B's 2048-bit key) is applied as the one built here would be.
TEST_F(Transfer, ARotationSignedOutsideOurCodeApplies)
{
  const std::string der = root_.base() + "/b.der", blobFile = root_.base() + "/next.blob",
                    out = root_.base() + "/transfer.bin";
  ComPrivateKey* current = nullptr;
  ASSERT_EQ(ComPrivateKey_InitializePtr(kB, 0, &current), 1);
  uint8_t bytes[2048];
  size_t length = 0;
  ASSERT_EQ(ComKey_ToBytes(ComPrivateKey_SoftUnlock(current), ComKey_Form_Private, bytes, sizeof bytes, &length), 0);
  vorn_test::WriteFile(der, std::string(reinterpret_cast<char*>(bytes), length));
  ComPrivateKey_DisposePtr(&current);
  NewKey next(kB);
  const Bytes blob = next.Blob();
  vorn_test::WriteFile(blobFile, std::string(blob.begin(), blob.end()));

  vorn_test::ChildProcess python;
  ASSERT_TRUE(python.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/wcom_peer/owner_rotation.py",
                            "--device", kDevice, "--owner", kB, "--mail", "owner@example.com", "--key-blob", blobFile,
                            "--sign-with", der, "--out", out, "--expires", "4102444800"}));
  ASSERT_EQ(python.Wait(), 0);
  const std::string wire = vorn_test::ReadFile(out);
  ASSERT_EQ(wire.size(), 389 + blob.size());
  EXPECT_EQ(uint8_t(wire[132 + blob.size()]), 2);  // scheme 2
  OwnerTransfer parsed{};
  ASSERT_EQ(OwnerTrust_Share_ParseTransfer(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &parsed), 0);
  EXPECT_EQ(Wire(parsed), Bytes(wire.begin(), wire.end()));

  EXPECT_EQ(Apply(Bytes(wire.begin(), wire.end())), 0);
  EXPECT_EQ(CurrentBlob(kB), blob);
  EXPECT_EQ(State(kB), OwnerTrust_Owner_PENDING);
  EXPECT_EQ(State(kA), OwnerTrust_Owner_VERIFIED);
}

}  // namespace
