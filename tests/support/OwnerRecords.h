// Owner records for tests that need an owned device: a master key pair of the test's device
// root, owner-class public records (master-signed when asked) and an ownership record made
// through the record API. Made in-process with the stack's own key code; the ownership
// tests check the same rules against keys and certificates made outside (openssl and the
// Python serialiser in sim/ownertrust).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Platform.h"
#include "TestSupport.h"

namespace vorn_test {

// A 1024-bit master key pair; its public record becomes the master key file of the current
// device root. The private key stays in memory.
class TestMaster {
public:
  TestMaster()
  {
    ComPublicKey_SetMasterKeyPath(nullptr);
    uuid_Generate(&id_);
    EXPECT_EQ(ComPrivateKey_Initialize(&private_, nullptr, 0), 0);
    EXPECT_EQ(ComPrivateKey_Generate(&private_, ComKey_Size_1024, id_.text, ComKey_KeyType_Device), 0);
    ComPublicKey record{};
    EXPECT_EQ(ComPublicKey_Initialize(&record, nullptr, 0), 0);
    EXPECT_EQ(ComPrivateKey_ExportPublicKey(&private_, &record), 0);
    std::filesystem::create_directories(Platform_Path("/etc/vorn"));
    EXPECT_EQ(ComPublicKey_SaveToFile(&record, ComPublicKey_DefaultMasterKeyPath), 0);
    ComPublicKey_Dispose(&record);
  }
  ~TestMaster() { ComPrivateKey_Dispose(&private_); }
  TestMaster(const TestMaster&) = delete;
  TestMaster& operator=(const TestMaster&) = delete;

  const uuid& id() const { return id_; }
  // Signs the record with the master key, its time the expiry (wall-clock ms, 0 none).
  void Sign(ComPublicKey* record, uint64_t expiry = 0)
  {
    EXPECT_EQ(ComPublicKey_Sign(record, expiry, id_.bytes, ComPrivateKey_SoftUnlock(&private_)), 0);
  }

private:
  uuid id_{};
  ComPrivateKey private_{};
};

// The key store's public record of `id` as an owner-class key: format 3, the type and mail
// given, master-signed when a master is given. The caller disposes it.
inline ComPublicKey* OwnerKey(const char* id, uint8_t keyType = ComKey_KeyType_Owner,
                              const char* mail = "owner@example.com", TestMaster* master = nullptr)
{
  ComPublicKey* key = nullptr;
  EXPECT_EQ(ComPublicKey_InitializePtr(id, 0, &key), 1) << id;
  if (!key) return nullptr;
  ComPublicKey_SetVersion(key, 3);
  key->keyType = keyType;
  ComPublicKey_SetMail(key, mail);
  key->isSigned = 0;
  key->signatureSize = 0;
  if (master) master->Sign(key);
  return key;
}

// A key pair of the key store (made when missing), for a signer of requests.
inline void EnsureKeyPair(const char* id, int sizeCode = ComKey_Size_1024)
{
  ComPrivateKey* existing = nullptr;
  const int loaded = ComPrivateKey_InitializePtr(id, 0, &existing);
  ComPrivateKey_DisposePtr(&existing);
  if (loaded == 1) return;
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);
  ComPrivateKey priv{};
  ASSERT_EQ(ComPrivateKey_Initialize(&priv, nullptr, 0), 0);
  ASSERT_EQ(ComPrivateKey_Generate(&priv, sizeCode, id, ComKey_KeyType_Owner), 0);
  ASSERT_EQ(ComPrivateKey_Save(&priv), 0);
  ComPublicKey pub{};
  ASSERT_EQ(ComPublicKey_Initialize(&pub, nullptr, 0), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
  ASSERT_EQ(ComPublicKey_Save(&pub), 0);
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
}

// The ownership record of the current device root, loaded (or started fresh) for one test and
// disposed after it.
class OwnershipRecord {
public:
  OwnershipRecord()
  {
    std::filesystem::create_directories(Platform_Path("/etc/vorn/certs"));
    EXPECT_GE(OwnerTrust_Initialize(), 0);
  }
  ~OwnershipRecord() { OwnerTrust_Dispose(); }
  OwnershipRecord(const OwnershipRecord&) = delete;
  OwnershipRecord& operator=(const OwnershipRecord&) = delete;

  // The key store's key pair of `id` as an owner: Verified (master-signed) or Pending.
  void AddOwner(const char* id, TestMaster* master = nullptr)
  {
    EnsureKeyPair(id);
    ComPublicKey* key = OwnerKey(id, ComKey_KeyType_Owner, "owner@example.com", master);
    EXPECT_EQ(OwnerTrust_AddOwner(key), 0) << id;
    ComPublicKey_DisposePtr(&key);
  }
  // A Pending owner nobody in the test signs for: the device is owned, unsigned requests and
  // other signers are refused.
  void OwnedByAStranger()
  {
    static constexpr const char* kStranger = "5e5e5e5e-0000-4000-8000-00000000005e";
    uuid id;
    uuid_Parse(&id, kStranger);
    if (OwnerTrust_IsOwnerUuid(id.bytes) == 0) AddOwner(kStranger);
  }
};

}  // namespace vorn_test
