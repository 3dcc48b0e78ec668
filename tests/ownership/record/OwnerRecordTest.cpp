// The ownership record: every change with its codes, the roll-back of a failed write, the
// retries of a change kept in memory on the driven clock, the certificate purge, the start
// (fresh, adopted, failed closed).
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/WAllocator.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

constexpr int kKeys = 10;
constexpr uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Public records of key pairs made once: id 0a..-0000000000NN.
std::vector<std::vector<uint8_t>> s_keys;

struct KeyDeleter {
  void operator()(ComPublicKey* key) const { ComPublicKey_DisposePtr(&key); }
};
using Key = std::unique_ptr<ComPublicKey, KeyDeleter>;

std::string IdText(int i)
{
  char text[40];
  std::snprintf(text, sizeof text, "0a000000-0000-4000-8000-0000000000%02x", i);
  return text;
}

uuid Id(int i)
{
  uuid id;
  uuid_Parse(&id, IdText(i).c_str());
  return id;
}

// What a test compares before and after a change.
struct Seen {
  std::vector<std::string> owners;  // id, state, type, key and cert bytes
  std::string shares, rights;
  int32_t saveError;
  uint64_t deadline;
  uint64_t sequence;
  bool operator==(const Seen&) const = default;
};

Seen Look()
{
  Seen seen{};
  const OwnerTrustRecord& r = g_OwnerTrust;
  for (int i = 0; i < r.ownerCount; ++i) {
    const OwnerTrustOwner& o = r.owners[i];
    seen.owners.push_back(std::string(o.id.text) + "/" + std::to_string(o.state) + "/" + std::to_string(o.keyType) +
                          "/" + std::string(reinterpret_cast<const char*>(o.key), o.keyLength) + "/" +
                          std::string(reinterpret_cast<const char*>(o.cert), o.certLength));
  }
  seen.shares.assign(reinterpret_cast<const char*>(r.shares), r.sharesLength);
  seen.rights.assign(reinterpret_cast<const char*>(r.rights), r.rightsLength);
  seen.saveError = r.saveError;
  seen.deadline = r.retryDeadline;
  seen.sequence = r.sequence;
  return seen;
}

class OwnerRecordTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    vorn_test::TempRoot root;
    for (int i = 0; i < kKeys; ++i) {
      ComPrivateKey priv{};
      ASSERT_EQ(ComPrivateKey_Initialize(&priv, nullptr, 0), 0);
      ASSERT_EQ(ComPrivateKey_Generate(&priv, ComKey_Size_1024, IdText(i).c_str(), ComKey_KeyType_Owner), 0);
      ComPublicKey pub{};
      ComPublicKey_Initialize(&pub, nullptr, 0);
      ASSERT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
      std::vector<uint8_t> bytes(2048);
      size_t length = bytes.size();
      ASSERT_GT(ComPublicKey_ToBytes(&pub, bytes.data(), &length), 0);
      bytes.resize(length);
      s_keys.push_back(bytes);
      ComPublicKey_Dispose(&pub);
      ComPrivateKey_Dispose(&priv);
    }
  }

  void SetUp() override
  {
    VornCore_ResetRecord(kMac);
    g_SystemTimeMS_IsSet = 1;
    std::filesystem::create_directories(root_.device("/etc/vorn/certs"));
    ASSERT_EQ(OwnerTrust_Initialize(), 0);
  }
  void TearDown() override
  {
    g_File_AtomicStepHook = nullptr;
    g_WAllocator_FailHook = nullptr;
    g_OwnerTrust_StoreReadHook = nullptr;
    OwnerTrust_Dispose();
    OwnerTrust_Module_Dispose();
    OwnerTrust_UM_Dispose();
    g_SystemTimeMS_IsSet = 0;
  }

  // Key i as an owner-class record of that type, signed by the master when given.
  Key MakeKey(int i, uint8_t type = ComKey_KeyType_Owner, vorn_test::TestMaster* master = nullptr,
              const char* mail = "owner@example.com")
  {
    ComPublicKey* key = nullptr;
    EXPECT_GE(ComPublicKey_InitializePtr(nullptr, 0, &key), 0);
    size_t length = s_keys[size_t(i)].size();
    EXPECT_GT(ComPublicKey_FromBytes(key, s_keys[size_t(i)].data(), &length), 0);
    key->keyType = type;
    ComPublicKey_SetMail(key, mail);
    if (master) master->Sign(key);
    return Key(key);
  }
  // Signed by key j (which is not the master).
  Key SignedByAnother(int i, int j)
  {
    Key key = MakeKey(i);
    ComPrivateKey priv{};
    ComPrivateKey_Initialize(&priv, nullptr, 0);
    EXPECT_EQ(ComPrivateKey_Generate(&priv, ComKey_Size_1024, IdText(j).c_str(), ComKey_KeyType_Owner), 0);
    EXPECT_EQ(ComPublicKey_Sign(key.get(), 0, Id(j).bytes, ComPrivateKey_SoftUnlock(&priv)), 0);
    ComPrivateKey_Dispose(&priv);
    return key;
  }

  // Writes fail while a folder stands where the scratch copy goes.
  void BlockWrites() { std::filesystem::create_directories(Device(OwnerTrust_STORE_TMP_PATH) + "/in-the-way"); }
  void UnblockWrites() { std::filesystem::remove_all(Device(OwnerTrust_STORE_TMP_PATH)); }

  std::string Device(const char* path) const { return root_.device(path); }
  std::string StoreBytes() const { return vorn_test::ReadFile(Device(OwnerTrust_STORE_PATH)); }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
};

TEST_F(OwnerRecordTest, AddingOwners)
{
  vorn_test::LogCapture log;
  vorn_test::TestMaster master;
  EXPECT_EQ(OwnerTrust_AddOwner(nullptr), -1);
  EXPECT_EQ(OwnerTrust_AddOwner(MakeKey(0, ComKey_KeyType_None).get()), -4);
  EXPECT_EQ(OwnerTrust_AddOwner(MakeKey(0, ComKey_KeyType_Device).get()), -4);
  EXPECT_TRUE(log.has("Owner key refused: keyType 1 is not owner-class (Owner/Account/Team)"));
  EXPECT_EQ(OwnerTrust_AddOwner(SignedByAnother(0, 9).get()), -6);
  EXPECT_TRUE(log.has("Owner key refused: it carries a signature that does not chain to the masterkey (-3)"));
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_UNOWNED);

  // A master-signed Owner key makes the device Verified at once; owner 0 keeps a copy as cert.
  const uint64_t before = g_OwnerTrust.sequence;
  Key first = MakeKey(0, ComKey_KeyType_Owner, &master);
  ASSERT_EQ(OwnerTrust_AddOwner(first.get()), 0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_VERIFIED);
  EXPECT_EQ(g_OwnerTrust.sequence, before + 1);
  const OwnerTrustOwner& o = g_OwnerTrust.owners[0];
  ASSERT_EQ(o.keyLength, o.certLength);
  EXPECT_EQ(std::memcmp(o.key, o.cert, o.keyLength), 0);
  EXPECT_NE(o.key, o.cert);
  EXPECT_EQ(OwnerTrust_AddOwner(MakeKey(0).get()), -3);
  EXPECT_TRUE(log.has(std::string("AddOwner refused: ") + IdText(0) + " is already an owner"));

  // Further owners up to eight: Account and Team keys, Pending.
  for (int i = 1; i < 8; ++i)
    ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(i, i % 2 ? ComKey_KeyType_Account : ComKey_KeyType_Team).get()), 0) << i;
  EXPECT_EQ(OwnerTrust_OwnerCount(), 8);
  const std::string stored = StoreBytes();
  EXPECT_EQ(OwnerTrust_AddOwner(MakeKey(8).get()), -7);
  EXPECT_TRUE(log.has("AddOwner refused: the owner list is full (8)"));
  EXPECT_EQ(StoreBytes(), stored);  // nothing written
  OwnerTrustOwnerInfo info;
  ASSERT_EQ(OwnerTrust_GetOwner(7, &info), 0);
  EXPECT_STREQ(info.id.text, IdText(7).c_str());
  EXPECT_EQ(info.state, OwnerTrust_Owner_PENDING);
  EXPECT_EQ(info.keyType, ComKey_KeyType_Account);
  EXPECT_STREQ(info.mail, "owner@example.com");
  EXPECT_EQ(OwnerTrust_GetOwner(8, &info), -1);
  EXPECT_EQ(OwnerTrust_GetOwner(0, nullptr), -1);
  EXPECT_EQ(OwnerTrust_FindOwner(Id(7).bytes), 7);
  uuid zero{};
  EXPECT_EQ(OwnerTrust_FindOwner(zero.bytes), -1);
  EXPECT_EQ(OwnerTrust_FindOwner(nullptr), -1);
}

TEST_F(OwnerRecordTest, TheClaimAndThePromotion)
{
  vorn_test::LogCapture log;
  vorn_test::TestMaster master;
  Key untyped = MakeKey(0, ComKey_KeyType_None);
  EXPECT_EQ(OwnerTrust_SetPendingOwner(nullptr), -1);
  EXPECT_EQ(OwnerTrust_SetPendingOwner(MakeKey(0, ComKey_KeyType_Owner, &master).get()), -4);
  EXPECT_TRUE(log.has("SetPendingOwner refused: the claimed key carries a signature"));
  EXPECT_EQ(OwnerTrust_SetPendingOwner(MakeKey(0, ComKey_KeyType_Device).get()), -4);
  ASSERT_EQ(OwnerTrust_SetPendingOwner(untyped.get()), 0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);
  EXPECT_EQ(g_OwnerTrust.owners[0].certLength, 0);
  EXPECT_EQ(OwnerTrust_SetPendingOwner(MakeKey(1).get()), -2);
  EXPECT_TRUE(log.has("SetPendingOwner refused: the device is already owned (state 1)"));
  EXPECT_EQ(OwnerTrust_AddOwner(MakeKey(1, ComKey_KeyType_None).get()), -4);
  ComPublicKey* pending = nullptr;
  ASSERT_EQ(OwnerTrust_GetPendingKey(&pending), 0);
  EXPECT_STREQ(pending->id.text, IdText(0).c_str());
  ComPublicKey_DisposePtr(&pending);
  ComPublicKey* cert = nullptr;
  EXPECT_EQ(OwnerTrust_GetOwnerCert(&cert), -1);

  // Promotion: codes in order, then owner 0's cert and a further owner's one blob.
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(1, ComKey_KeyType_Account).get()), 0);
  EXPECT_EQ(OwnerTrust_SetVerifiedOwner(nullptr), -1);
  EXPECT_EQ(OwnerTrust_SetVerifiedOwner(MakeKey(0).get()), -4);
  EXPECT_EQ(OwnerTrust_SetVerifiedOwner(MakeKey(2, ComKey_KeyType_Owner, &master).get()), -3);
  Key cert0 = MakeKey(0, ComKey_KeyType_Owner, &master);
  ASSERT_EQ(OwnerTrust_SetVerifiedOwner(cert0.get()), 0);
  EXPECT_EQ(OwnerTrust_SetVerifiedOwner(cert0.get()), -2);
  EXPECT_TRUE(log.has("SetVerifiedOwner refused: not pending (state 2)"));
  EXPECT_EQ(g_OwnerTrust.owners[0].keyType, ComKey_KeyType_Owner);  // the cert's type replaces 0
  ASSERT_EQ(OwnerTrust_GetOwnerCert(&cert), 0);
  EXPECT_TRUE(cert->isSigned);
  ComPublicKey_DisposePtr(&cert);
  ASSERT_EQ(OwnerTrust_GetPendingKey(&pending), 0);  // the key it claimed with stays
  EXPECT_FALSE(pending->isSigned);
  ComPublicKey_DisposePtr(&pending);
  ASSERT_EQ(OwnerTrust_SetVerifiedOwner(MakeKey(1, ComKey_KeyType_Account, &master).get()), 0);
  ComPublicKey* second = nullptr;
  ASSERT_EQ(OwnerTrust_GetOwnerKey(1, &second), 0);
  EXPECT_TRUE(second->isSigned);
  EXPECT_EQ(g_OwnerTrust.owners[1].certLength, 0);
  ComPublicKey_DisposePtr(&second);
  EXPECT_EQ(OwnerTrust_GetOwnerKey(2, &second), -1);
  EXPECT_EQ(OwnerTrust_GetOwnerKey(0, nullptr), -2);

  OwnerTrust_Reset();
  EXPECT_EQ(OwnerTrust_SetVerifiedOwner(cert0.get()), -2);
  EXPECT_TRUE(log.has("SetVerifiedOwner refused: not pending (state 0)"));
}

TEST_F(OwnerRecordTest, ReplacingDowngradingAndRemoving)
{
  vorn_test::LogCapture log;
  vorn_test::TestMaster master;
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(0, ComKey_KeyType_Owner, &master).get()), 0);
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(1, ComKey_KeyType_Owner, &master).get()), 0);
  ASSERT_EQ(OwnerTrust_SetRightsRegion(reinterpret_cast<const uint8_t*>("r"), 2), 0);
  ASSERT_EQ(OwnerTrust_SetSharesRegion(reinterpret_cast<const uint8_t*>("\x01\x02"), 2), 0);

  // Replace: the codes, then owner 1's key by key 2 (landing Pending on a bad signature).
  EXPECT_EQ(OwnerTrust_ReplaceOwnerKeyEx(Id(5).bytes, MakeKey(2).get(), 0), -1);
  EXPECT_EQ(OwnerTrust_ReplaceOwnerKeyEx(Id(1).bytes, MakeKey(2, ComKey_KeyType_Device).get(), 0), -4);
  EXPECT_EQ(OwnerTrust_ReplaceOwnerKeyEx(Id(1).bytes, MakeKey(0).get(), 0), -3);
  EXPECT_TRUE(log.has(std::string("ReplaceOwnerKey refused: ") + IdText(0) + " is already another owner"));
  EXPECT_EQ(OwnerTrust_ReplaceOwnerKeyEx(Id(1).bytes, SignedByAnother(2, 9).get(), 0), -6);
  const std::string cached = Device(ComPublicKey_GetPath(IdText(1).c_str()));
  vorn_test::WriteFile(cached, "a cached certificate");
  ASSERT_EQ(OwnerTrust_ReplaceOwnerKeyEx(Id(1).bytes, SignedByAnother(2, 9).get(), OwnerTrust_Replace_LAND_PENDING), 0);
  EXPECT_TRUE(log.has("Owner key carries a signature that does not verify now (-3) — landing Pending"));
  EXPECT_FALSE(vorn_test::Exists(cached));
  EXPECT_EQ(OwnerTrust_FindOwner(Id(1).bytes), -1);
  EXPECT_EQ(OwnerTrust_FindOwner(Id(2).bytes), 1);
  EXPECT_EQ(g_OwnerTrust.owners[1].state, OwnerTrust_Owner_PENDING);
  EXPECT_EQ(g_OwnerTrust.rightsLength, 2);
  // The same id with a new key, the regions dropped with it.
  ASSERT_EQ(OwnerTrust_ReplaceOwnerKeyEx(Id(2).bytes, MakeKey(2, ComKey_KeyType_Team, &master).get(),
                                         OwnerTrust_Replace_DROP_REGIONS),
            0);
  EXPECT_EQ(g_OwnerTrust.owners[1].state, OwnerTrust_Owner_VERIFIED);
  EXPECT_EQ(g_OwnerTrust.owners[1].keyType, ComKey_KeyType_Team);
  EXPECT_EQ(g_OwnerTrust.rightsLength, 0);
  EXPECT_EQ(g_OwnerTrust.sharesLength, 0);

  // Downgrade: owner 0 loses its cert, keeps its key.
  EXPECT_EQ(OwnerTrust_DowngradeOwner(Id(7).bytes), -1);
  ASSERT_EQ(OwnerTrust_DowngradeOwner(Id(0).bytes), 0);
  EXPECT_EQ(OwnerTrust_DowngradeOwner(Id(0).bytes), -1);
  EXPECT_EQ(g_OwnerTrust.owners[0].certLength, 0);
  EXPECT_NE(g_OwnerTrust.owners[0].keyLength, 0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_VERIFIED);  // owner 1 still is

  // Removing owner 0 moves the Verified owner 1 up: its certificate is its key and its cert.
  vorn_test::WriteFile(Device(ComPublicKey_GetPath(IdText(0).c_str())), "cached");
  EXPECT_EQ(OwnerTrust_RemoveOwner(Id(5).bytes), -1);
  ASSERT_EQ(OwnerTrust_RemoveOwner(Id(0).bytes), 0);
  EXPECT_FALSE(vorn_test::Exists(Device(ComPublicKey_GetPath(IdText(0).c_str()))));
  ASSERT_EQ(OwnerTrust_OwnerCount(), 1);
  const OwnerTrustOwner& first = g_OwnerTrust.owners[0];
  EXPECT_STREQ(first.id.text, IdText(2).c_str());
  ASSERT_EQ(first.certLength, first.keyLength);
  EXPECT_EQ(std::memcmp(first.cert, first.key, first.keyLength), 0);
  EXPECT_EQ(g_OwnerTrust.owners[1].keyLength, 0);
}

TEST_F(OwnerRecordTest, RemovingTheLastOwnerPurgesForeignCertificates)
{
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(0).get()), 0);
  ASSERT_EQ(OwnerTrust_SetRightsRegion(reinterpret_cast<const uint8_t*>("r"), 2), 0);
  const std::string device = ComID_ToString(&g_VornCore.deviceId);
  std::string upper = device;
  for (char& ch : upper)
    ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::pair<std::string, bool>> files = {
      {device + ".public", true},       {device + ".private", true},
      {upper + ".public", true},        {device, true},
      {"commissioning.verifier", true}, {"COMMISSIONING.other", true},
      {device + "x.public", false},     {IdText(3) + ".public", false},
      {"commissioning", false},         {"stray", false},
  };
  const std::string certs = Device(ComKey_CertsFolder);
  for (const auto& [name, kept] : files)
    vorn_test::WriteFile(certs + "/" + name, "x");
  std::filesystem::create_directories(certs + "/a-folder");
  ASSERT_EQ(OwnerTrust_RemoveOwner(Id(0).bytes), 0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_UNOWNED);
  EXPECT_EQ(g_OwnerTrust.rightsLength, 0);
  for (const auto& [name, kept] : files)
    EXPECT_EQ(vorn_test::Exists(certs + "/" + name), kept) << name;
  EXPECT_TRUE(std::filesystem::is_directory(certs + "/a-folder"));
  EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), 0);

  // At most 256 files a purge, and none without a device id or a folder.
  for (int i = 0; i < 300; ++i)
    vorn_test::WriteFile(certs + "/f" + std::to_string(i), "x");
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), 256);
  EXPECT_TRUE(log.has("Reset: stopped after 256 certs — more may remain in /etc/vorn/certs"));
  EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), 44);
  ComID_Clear(&g_VornCore.deviceId);
  EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), -1);
  VornCore_ResetRecord(kMac);
  std::filesystem::remove_all(certs);
  EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), -2);
}

TEST_F(OwnerRecordTest, AFailedWriteRollsEachChangeBackExactly)
{
  vorn_test::TestMaster master;
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(0).get()), 0);
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(1, ComKey_KeyType_Account).get()), 0);
  ASSERT_EQ(OwnerTrust_SetRightsRegion(reinterpret_cast<const uint8_t*>("rights"), 7), 0);
  // A downgrade whose write failed earlier waits for its retry: that stays as it is too.
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(2, ComKey_KeyType_Owner, &master).get()), 0);
  BlockWrites();
  ASSERT_NE(OwnerTrust_DowngradeOwner(Id(2).bytes), 0);
  ASSERT_NE(OwnerTrust_Work(uint64_t(Platform_MonotonicMS())), 0u);
  ASSERT_NE(g_OwnerTrust.retryDeadline, 0u);
  const std::string stored = StoreBytes();
  const Seen before = Look();

  struct Case {
    const char* what;
    std::function<int()> change;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"AddOwner", [&] { return OwnerTrust_AddOwner(MakeKey(3).get()); }, -8,
       "AddOwner could not be persisted: -5 — rolled back"},
      {"SetVerifiedOwner", [&] { return OwnerTrust_SetVerifiedOwner(MakeKey(1, 3, &master).get()); }, -6,
       "SetVerifiedOwner could not be persisted: -5 — rolled back"},
      {"ReplaceOwnerKeyEx", [&] { return OwnerTrust_ReplaceOwnerKeyEx(Id(0).bytes, MakeKey(4, 2, &master).get(), 1); },
       -8, "ReplaceOwnerKey could not be persisted: -5 — rolled back"},
      {"RemoveOwner of owner 0", [&] { return OwnerTrust_RemoveOwner(Id(0).bytes); }, -8,
       "RemoveOwner could not be persisted: -5 — rolled back"},
      {"SetSharesRegion", [&] { return OwnerTrust_SetSharesRegion(reinterpret_cast<const uint8_t*>("s"), 1); }, -6,
       "SetSharesRegion could not be persisted: -5 — rolled back"},
      {"SetRightsRegion", [&] { return OwnerTrust_SetRightsRegion(nullptr, 0); }, -6,
       "SetRightsRegion could not be persisted: -5 — rolled back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vorn_test::LogCapture log;
    EXPECT_EQ(c.change(), c.result);
    EXPECT_TRUE(log.has(c.line));
    EXPECT_EQ(Look(), before);
    EXPECT_EQ(StoreBytes(), stored);
  }
  // The claim of an unowned device rolls back as well.
  UnblockWrites();
  ASSERT_EQ(OwnerTrust_Reset(), 0);
  BlockWrites();
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_SetPendingOwner(MakeKey(0).get()), -6);
  EXPECT_TRUE(log.has("SetPendingOwner could not be persisted — rolled back"));
  EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
  EXPECT_EQ(OwnerTrust_Reset(), -5);
  EXPECT_TRUE(log.has("Reset could not be persisted: -5"));
}

TEST_F(OwnerRecordTest, NoMemoryDuringAChangeRollsItBack)
{
  vorn_test::TestMaster master;
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(0, ComKey_KeyType_Owner, &master).get()), 0);
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(1, ComKey_KeyType_Owner, &master).get()), 0);
  const Seen before = Look();
  // Removing owner 0 needs a copy of owner 1's blob as its cert.
  static size_t s_blob;
  s_blob = g_OwnerTrust.owners[1].keyLength;
  g_WAllocator_FailHook = [](size_t size) { return size == s_blob; };
  EXPECT_EQ(OwnerTrust_RemoveOwner(Id(0).bytes), -5);
  const std::vector<uint8_t> shares(s_blob, 's');
  EXPECT_EQ(OwnerTrust_SetSharesRegion(shares.data(), uint16_t(s_blob)), -5);
  g_WAllocator_FailHook = [](size_t size) { return size == OwnerTrust_KEY_BUFFER; };
  EXPECT_EQ(OwnerTrust_AddOwner(MakeKey(2).get()), -5);
  g_WAllocator_FailHook = nullptr;
  EXPECT_EQ(Look(), before);
}

TEST_F(OwnerRecordTest, AChangeKeptInMemoryIsRetriedWithGrowingDelays)
{
  vorn_test::TestMaster master;
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(0, ComKey_KeyType_Owner, &master).get()), 0);
  static int s_attempts;
  s_attempts = 0;
  g_File_AtomicStepHook = [](int step) { s_attempts += step == File_AtomicStep_Open; };
  BlockWrites();
  vorn_test::LogCapture log;
  const int error = OwnerTrust_DowngradeOwner(Id(0).bytes);
  EXPECT_EQ(error, -5);
  EXPECT_TRUE(
      log.has(std::string("Could not persist the downgrade of ") + IdText(0) + " (-5) — running Pending from RAM"));
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);  // the change stays
  EXPECT_EQ(g_OwnerTrust.saveError, -5);
  EXPECT_EQ(g_OwnerTrust.retryDeadline, 0u);

  // Each failed retry waits twice as long as the one before, at most 320 s.
  const uint64_t delays[] = {5000, 10000, 20000, 40000, 80000, 160000, 320000, 320000, 320000};
  uint64_t now = uint64_t(Platform_MonotonicMS());
  EXPECT_EQ(OwnerTrust_Work(now), now + delays[0]);  // the first retry comes at once
  for (size_t i = 1; i < std::size(delays); ++i) {
    SCOPED_TRACE(i);
    const int attempts = s_attempts;
    const uint64_t due = now + delays[i - 1];
    EXPECT_EQ(OwnerTrust_Work(due - 1), due);
    EXPECT_EQ(s_attempts, attempts);
    now = due;
    EXPECT_EQ(OwnerTrust_Work(now), now + delays[i]);
    EXPECT_EQ(s_attempts, attempts + 1);
  }
  EXPECT_EQ(g_OwnerTrust.failureCount, 7);
  UnblockWrites();
  now += 320000;
  EXPECT_EQ(OwnerTrust_Work(now), 0u);
  EXPECT_EQ(g_OwnerTrust.saveError, 0);
  EXPECT_EQ(g_OwnerTrust.failureCount, 0);
  EXPECT_EQ(OwnerTrust_Work(now + 1000000), 0u);

  // The stored record is the downgraded one.
  OwnerTrust_Dispose();
  ASSERT_EQ(OwnerTrust_Initialize(), 0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);
}

TEST_F(OwnerRecordTest, ModuleStateAndRegions)
{
  uint8_t state[OwnerTrust_MODULE_STATE];
  EXPECT_EQ(OwnerTrust_GetModuleState(state), 0);  // a fresh record
  EXPECT_EQ(OwnerTrust_GetModuleState(nullptr), -1);
  EXPECT_EQ(OwnerTrust_SetModuleState(nullptr), -1);
  uint8_t mine[OwnerTrust_MODULE_STATE] = {7, 8, 9};
  ASSERT_EQ(OwnerTrust_SetModuleState(mine), 0);
  EXPECT_EQ(OwnerTrust_SetSharesRegion(nullptr, 3), -1);
  EXPECT_EQ(OwnerTrust_SetRightsRegion(nullptr, 3), -1);
  std::vector<uint8_t> big(1025, 'x');
  EXPECT_EQ(OwnerTrust_SetRightsRegion(big.data(), 1025), -2);
  ASSERT_EQ(OwnerTrust_SetRightsRegion(big.data(), 1024), 0);
  const char* text = nullptr;
  uint16_t length = 0;
  OwnerTrust_GetRights(&text, &length);
  EXPECT_EQ(length, 1024);
  ASSERT_EQ(OwnerTrust_SetSharesRegion(big.data(), 1025), 0);  // the shares have no cap of their own

  // A later start adopts it all.
  OwnerTrust_Dispose();
  ASSERT_EQ(OwnerTrust_Initialize(), 0);
  EXPECT_EQ(OwnerTrust_GetModuleState(state), 1);
  EXPECT_EQ(state[2], 9);
  EXPECT_EQ(g_OwnerTrust.sharesLength, 1025);
  EXPECT_EQ(g_OwnerTrust.rightsLength, 1024);
  // A module state whose write fails stays and is retried.
  BlockWrites();
  mine[0] = 1;
  EXPECT_EQ(OwnerTrust_SetModuleState(mine), -5);
  EXPECT_EQ(g_OwnerTrust.saveError, -5);
  EXPECT_EQ(OwnerTrust_GetModuleState(state), 1);
  EXPECT_EQ(state[0], 1);
  ASSERT_EQ(OwnerTrust_Reset(), -5);
  UnblockWrites();
  ASSERT_EQ(OwnerTrust_Reset(), 0);
  EXPECT_EQ(OwnerTrust_GetModuleState(state), 0);
  EXPECT_EQ(state[0], 0);
  EXPECT_EQ(g_OwnerTrust.saveError, 0);
  OwnerTrust_GetRights(&text, &length);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0);
}

TEST_F(OwnerRecordTest, TheStartAdoptsTheStoredOwners)
{
  vorn_test::TestMaster master;
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(0).get()), 0);
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(1, ComKey_KeyType_Team, &master).get()), 0);
  const Seen before = Look();
  OwnerTrust_Dispose();
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_UNOWNED);
  ASSERT_EQ(OwnerTrust_Initialize(), 0);
  EXPECT_EQ(Look(), before);  // ids of further owners and key types come from the blobs
  EXPECT_EQ(g_OwnerTrust.owners[1].keyType, ComKey_KeyType_Team);

  // Nothing stored and nothing writable: Unowned from RAM, written once it can be. (A folder
  // in the scratch copy's place before the load would be a copy that cannot be read.)
  OwnerTrust_Dispose();
  for (const char* path : {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH})
    std::filesystem::remove(Device(path));
  g_File_AtomicStepHook = [](int step) {
    if (step == File_AtomicStep_Open)
      std::filesystem::create_directories(Platform_Path(OwnerTrust_STORE_TMP_PATH) + "/in-the-way");
  };
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_Initialize(), -2);
  EXPECT_TRUE(log.has("Could not persist the fresh record: -5 — running Unowned from RAM"));
  g_File_AtomicStepHook = nullptr;
  UnblockWrites();
  EXPECT_EQ(OwnerTrust_Work(uint64_t(Platform_MonotonicMS())), 0u);
  EXPECT_EQ(g_OwnerTrust.sequence, 1u);
  EXPECT_TRUE(vorn_test::Exists(Device(OwnerTrust_STORE_PATH)));
}

int Admit(void*) { return 1; }

// A multi-owner module, whose window opens on an owned device too.
void RegisterMultiOwnerModule()
{
  OwnerTrustModule module{};
  uuid_Parse(&module.deviceType, VORNCORE_DEVICE_TYPE);
  module.permissive = module.multiOwner = 1;
  module.admit = module.resetAllowed = Admit;
  ASSERT_EQ(OwnerTrust_RegisterModule(&module), 0);
}

// What a layer failed closed at start shows: Unowned from RAM, nothing admitted, no window,
// no write now or later, and one error line, the given one.
void ExpectFailedClosed(const vorn_test::LogCapture& log, const char* line)
{
  ASSERT_EQ(OwnerTrust_Module_SetPersistence([](void*, uint8_t*, int) { return 0; }, [](void*, const uint8_t*, int) {}),
            0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_UNOWNED);
  for (int scope : {0, 1, 2})
    EXPECT_EQ(OwnerTrust_Authorize(nullptr, scope), 0) << scope;
  EXPECT_EQ(OwnerTrust_Authorize(Id(0).bytes, 0), 0);
  ComMessage m;
  ComMessage_Clear(&m);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&m, 0), 0);
  EXPECT_EQ(OwnerTrust_UM_OnButton(1, 100), 0);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  const uint8_t state[OwnerTrust_MODULE_STATE] = {7};
  EXPECT_NE(OwnerTrust_SetModuleState(state), 0);
  for (uint64_t now = 1000000; now < 1400000; now += 50000)
    EXPECT_EQ(OwnerTrust_Work(now), 0u);
  int errors = 0;
  for (const vorn_test::LogCapture::Line& l : log.all())
    errors += l.level == VLOG_LEVEL_ERR;
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(log.has(line)) << line;
}

// A stored record that cannot be adopted leaves the layer failed closed: nothing admitted,
// no window, nothing written over the stored copy, one error line; a later start adopts it.
TEST_F(OwnerRecordTest, ARecordThatCannotBeAdoptedFailsClosed)
{
  vorn_test::TestMaster master;
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(0, ComKey_KeyType_Owner, &master).get()), 0);
  ASSERT_EQ(OwnerTrust_SetRightsRegion(reinterpret_cast<const uint8_t*>("0a000000#LR!!!;"), 16), 0);
  RegisterMultiOwnerModule();
  OwnerTrust_Dispose();
  const std::string stored = StoreBytes();

  vorn_test::LogCapture log;
  g_WAllocator_FailHook = [](size_t size) { return size == 16; };  // the rights text's copy
  EXPECT_EQ(OwnerTrust_Initialize(), -1);
  g_WAllocator_FailHook = nullptr;
  ExpectFailedClosed(log, "Could not adopt the loaded record — failing closed to Unowned");
  EXPECT_EQ(StoreBytes(), stored);

  // A later start adopts it.
  ASSERT_EQ(OwnerTrust_Initialize(), 0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_VERIFIED);
  EXPECT_EQ(OwnerTrust_Authorize(Id(0).bytes, 1), 1);
  // A factory reset empties the store and ends the failed-closed state as well.
  g_WAllocator_FailHook = [](size_t size) { return size == 16; };
  EXPECT_EQ(OwnerTrust_Initialize(), -1);
  g_WAllocator_FailHook = nullptr;
  ASSERT_EQ(OwnerTrust_Reset(), 0);
  EXPECT_EQ(OwnerTrust_Authorize(nullptr, 0), 1);
  EXPECT_EQ(OwnerTrust_UM_OnButton(1, 100), 1);
}

// A stored record may exist that the start did not read: an owned store with one flipped
// byte in its primary (the .bak holds the first start's Unowned record), no memory for the
// load, a copy that cannot be opened or read. The layer fails closed as for a record that
// cannot be adopted and writes nothing over the copies; the start after the fault is gone
// loads the owner.
TEST_F(OwnerRecordTest, AStoreThatWasNotReadFailsClosedAndWritesNothing)
{
  vorn_test::TestMaster master;
  ASSERT_EQ(OwnerTrust_AddOwner(MakeKey(0, ComKey_KeyType_Owner, &master).get()), 0);
  RegisterMultiOwnerModule();
  auto files = [&] {
    std::vector<std::string> seen;
    for (const char* path : {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH, OwnerTrust_STORE_TMP_PATH})
      seen.push_back(vorn_test::Exists(Device(path)) ? vorn_test::ReadFile(Device(path)) : "(none)");
    return seen;
  };
  const std::string primary = StoreBytes();

  // Faults of one copy's open or read (s_path, s_step, s_errno), and the Nth buffer of the load.
  static const char* s_path;
  static int s_step, s_errno, s_buffers, s_failBuffer;
  auto readFault = [](const char* path, int step, int error) {
    return [=] {
      s_path = path, s_step = step, s_errno = error;
      g_OwnerTrust_StoreReadHook = [](const char* p, int st) {
        return std::strcmp(p, s_path) == 0 && st == s_step ? s_errno : 0;
      };
    };
  };
  auto noBuffer = [](int nth) {
    return [=] {
      s_buffers = 0, s_failBuffer = nth;
      g_WAllocator_FailHook = [](size_t size) { return size == OwnerTrust_STORE_MAX && ++s_buffers == s_failBuffer; };
    };
  };
  struct Case {
    const char* what;
    std::function<void()> fault;
    const char* line;  // the one error line
  };
  const Case cases[] = {
      {"one flipped byte in the primary",
       [&] {
         std::string damaged = primary;
         damaged[20] ^= 0x01;
         vorn_test::WriteFile(Device(OwnerTrust_STORE_PATH), damaged);
       },
       "\"/etc/vorn/owner.trust\" is damaged and no owned copy is left — failing closed"},
      {"no memory for the first buffer", noBuffer(1), "OwnerTrust_Store_Load: -2"},
      {"no memory for the second buffer", noBuffer(2), "OwnerTrust_Store_Load: -3"},
      {"the primary reads with EIO", readFault(OwnerTrust_STORE_PATH, OwnerTrust_Store_READ_READ, EIO),
       "Could not read \"/etc/vorn/owner.trust\": Input/output error"},
      {"the .bak does not open with EMFILE", readFault(OwnerTrust_STORE_BAK_PATH, OwnerTrust_Store_READ_OPEN, EMFILE),
       "Could not read \"/etc/vorn/owner.trust.bak\": Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerTrust_Dispose();
    c.fault();
    const std::vector<std::string> before = files();
    vorn_test::LogCapture log;
    EXPECT_EQ(OwnerTrust_Initialize(), -1);
    ExpectFailedClosed(log, c.line);
    EXPECT_EQ(files(), before);

    // With the fault gone the next start loads the owner.
    vorn_test::WriteFile(Device(OwnerTrust_STORE_PATH), primary);
    g_OwnerTrust_StoreReadHook = nullptr;
    g_WAllocator_FailHook = nullptr;
    ASSERT_EQ(OwnerTrust_Initialize(), 0);
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_VERIFIED);
    EXPECT_EQ(OwnerTrust_Authorize(Id(0).bytes, 1), 1);
    EXPECT_EQ(OwnerTrust_UM_OnButton(1, 100), 1);  // the multi-owner window opens again
    OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  }
}

}  // namespace
