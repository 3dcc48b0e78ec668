// An owned device for the share tests: owner A Verified (master-signed), owner B Pending, a
// recipient and the device itself (a Device key pair) with key pairs in the key store, the
// device id set, and grants and revocations signed with those key pairs; the Python owner and
// recipient client (sim/ownertrust/share_client.py) for records made outside.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "OwnershipPeer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareJSON.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace share_test {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNowSeconds = 1767225600;  // the ManualClock's default wall time
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000d0";
constexpr const char* kOwnerA = "0a000000-0000-4000-8000-00000000000a";     // Verified owner
constexpr const char* kOwnerB = "0b000000-0000-4000-8000-00000000000b";     // Pending owner
constexpr const char* kRecipient = "0c000000-0000-4000-8000-00000000000c";  // a share recipient
constexpr const char* kMail = "r@example.com";

inline uuid Id(int start)
{
  uint8_t bytes[UUID_SIZE];
  for (int i = 0; i < UUID_SIZE; ++i)
    bytes[i] = static_cast<uint8_t>(start + i);
  uuid id;
  uuid_Set(&id, bytes);
  return id;
}

inline uuid Parse(const char* text)
{
  uuid id;
  uuid_Parse(&id, text);
  return id;
}

// The key store's private key of id signs the bytes: the signature.
inline Bytes SignWith(const char* id, const uint8_t* data, size_t length)
{
  ComPrivateKey* key = nullptr;
  EXPECT_EQ(ComPrivateKey_InitializePtr(id, 0, &key), 1) << id;
  Bytes signature(256);
  size_t size = signature.size();
  EXPECT_EQ(ComKey_CreateSignature(ComPrivateKey_SoftUnlock(key), data, length, signature.data(), &size), 0);
  signature.resize(size);
  ComPrivateKey_DisposePtr(&key);
  return signature;
}

// A key pair of the key store of that type (made when missing).
inline void EnsureTypedKeyPair(const char* id, uint8_t keyType)
{
  ComPrivateKey* existing = nullptr;
  const int loaded = ComPrivateKey_InitializePtr(id, 0, &existing);
  ComPrivateKey_DisposePtr(&existing);
  if (loaded == 1) return;
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);
  ComPrivateKey priv{};
  ASSERT_EQ(ComPrivateKey_Initialize(&priv, nullptr, 0), 0);
  ASSERT_EQ(ComPrivateKey_Generate(&priv, ComKey_Size_1024, id, keyType), 0);
  ASSERT_EQ(ComPrivateKey_Save(&priv), 0);
  ComPublicKey pub{};
  ASSERT_EQ(ComPublicKey_Initialize(&pub, nullptr, 0), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
  ASSERT_EQ(ComPublicKey_Save(&pub), 0);
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
}

// The public record of the key store pair of id as PublicKeyBlob bytes, unsigned.
inline Bytes PublicBlob(const char* id)
{
  ComPrivateKey* key = nullptr;
  EXPECT_EQ(ComPrivateKey_InitializePtr(id, 0, &key), 1) << id;
  ComPublicKey pub{};
  ComPublicKey_Initialize(&pub, nullptr, 0);
  EXPECT_EQ(ComPrivateKey_ExportPublicKey(key, &pub), 0);
  ComPrivateKey_DisposePtr(&key);
  Bytes out(ComKey_FileMax);
  size_t length = out.size();
  EXPECT_GT(ComPublicKey_ToBytes(&pub, out.data(), &length), 0);
  out.resize(length);
  ComPublicKey_Dispose(&pub);
  return out;
}

// The possession proof of the key store pair of id for the recipient uuid.
inline Bytes Proof(const char* id, const char* recipient)
{
  ComPrivateKey* key = nullptr;
  EXPECT_EQ(ComPrivateKey_InitializePtr(id, 0, &key), 1) << id;
  Bytes covered(16 + 512);
  const uuid r = [&] {
    uuid u;
    uuid_Parse(&u, recipient);
    return u;
  }();
  std::memcpy(covered.data(), r.bytes, 16);
  size_t length = 0;
  EXPECT_EQ(ComKey_ToBytes(ComPrivateKey_SoftUnlock(key), ComKey_Form_Public, covered.data() + 16, 512, &length), 0);
  ComPrivateKey_DisposePtr(&key);
  return SignWith(id, covered.data(), 16 + length);
}

// Runs share_client.py batch over the JSON list of argument lists.
inline void RunShareClient(const std::string& dir, const std::string& list)
{
  vorn_test::WriteFile(dir + "/list.json", list);
  std::string out;
  EXPECT_EQ(ownership_test::Run({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/share_client.py",
                                 "batch", dir + "/list.json"},
                                &out),
            0)
      << out;
}

class ShareFixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_SystemTimeMS_IsSet = 1;
    ComID_Parse(kDevice, &g_VornCore.deviceId);
    for (const char* id : {kOwnerA, kOwnerB, kRecipient})
      vorn_test::EnsureKeyPair(id);
    // The device's own key pair: without it the device has no id to check grants against.
    EnsureTypedKeyPair(kDevice, ComKey_KeyType_Device);
    record_.AddOwner(kOwnerA, &master_);
    record_.AddOwner(kOwnerB);
    OwnerTrust_Share_Invalidate();
  }
  void TearDown() override
  {
    OwnerTrust_Share_Dispose();
    OwnerTrust_Attest_Dispose();
    ComID_Clear(&g_VornCore.deviceId);
    g_SystemTimeMS_IsSet = 0;
  }

  static ShareGrant MakeGrant(int idStart, const char* recipient = kRecipient)
  {
    ShareGrant g{};
    g.kind = 1;
    g.grantId = Id(idStart);
    g.deviceId = Parse(kDevice);
    if (recipient) g.recipient = Parse(recipient);
    std::strcpy(g.mail, kMail);
    g.scope = 1;
    g.issuedAt = kNowSeconds;
    g.scheme = 1;
    return g;
  }
  static ShareRevocation MakeRevoke(int idStart, uint32_t epoch)
  {
    ShareRevocation r{};
    r.kind = 1;
    r.deviceId = Parse(kDevice);
    if (idStart != 0) r.grantId = Id(idStart);
    r.epoch = epoch;
    r.scheme = 1;
    return r;
  }
  // The grant's bytes signed by the key store pair of signer; none: signed by owner A, then a
  // byte of the signed part changed.
  static Bytes SignGrant(ShareGrant g, const char* signer)
  {
    uint8_t body[OwnerTrust_Share_GRANT_BODY_SIZE];
    OwnerTrust_Share_GrantSignBody(&g, body, sizeof body);
    const Bytes signature = SignWith(signer ? signer : kOwnerA, body, sizeof body);
    std::memcpy(g.signature, signature.data(), signature.size());
    if (!signer) g.issuedAt ^= 1;
    Bytes out(OwnerTrust_Share_GRANT_SIZE);
    OwnerTrust_Share_SerializeGrant(&g, out.data(), out.size());
    return out;
  }
  static Bytes SignRevoke(ShareRevocation r, const char* signer)
  {
    uint8_t body[OwnerTrust_Share_REVOKE_BODY_SIZE];
    OwnerTrust_Share_RevokeSignBody(&r, body, sizeof body);
    const Bytes signature = SignWith(signer, body, sizeof body);
    std::memcpy(r.signature, signature.data(), signature.size());
    Bytes out(OwnerTrust_Share_REVOKE_SIZE);
    OwnerTrust_Share_SerializeRevoke(&r, out.data(), out.size());
    return out;
  }
  // The key store's private key of id as a DER file for the Python client: its path.
  std::string ExportPrivateKey(const char* id)
  {
    ComPrivateKey* key = nullptr;
    EXPECT_EQ(ComPrivateKey_InitializePtr(id, 0, &key), 1);
    Bytes der(4096);
    size_t length = 0;
    EXPECT_EQ(ComKey_ToBytes(ComPrivateKey_SoftUnlock(key), 2, der.data(), der.size(), &length), 0);
    ComPrivateKey_DisposePtr(&key);
    const std::string path = root_.base() + "/" + id + ".der";
    vorn_test::WriteFile(path, std::string(der.begin(), der.begin() + long(length)));
    return path;
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::TestMaster master_;
  vorn_test::OwnershipRecord record_;
};

}  // namespace share_test
