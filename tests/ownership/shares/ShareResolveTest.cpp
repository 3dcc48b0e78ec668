// The gate's share answer: which recipient certificate and which grant admit a signer at
// scope 0, only on a Verified device, and the resolve cache that is re-checked with the hash
// of the recipient's certificate file. Also the share-certificate checks (a Share key signed
// by this device) with each of their codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../ShareFixture.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "LogCapture.h"

namespace {

using share_test::Bytes;
using share_test::kDevice;
using share_test::kNowSeconds;
using share_test::kOwnerA;
using share_test::kRecipient;
using share_test::Parse;

class ShareResolveTest : public share_test::ShareFixture {
protected:
  void SetUp() override
  {
    ShareFixture::SetUp();
    recipient_ = Parse(kRecipient);
  }

  // The recipient's key as a format-3 record of the type and mail, signed by the key store
  // pair of signer (the master when null and master is true); the caller disposes it.
  ComPublicKey* Cert(uint8_t type, const char* mail, const char* signer, uint64_t time = 0, bool master = false)
  {
    ComPublicKey* cert = vorn_test::OwnerKey(kRecipient, type, mail, master ? &master_ : nullptr);
    if (master) {
      if (time) master_.Sign(cert, time);
      return cert;
    }
    if (signer) {
      ComPrivateKey* key = nullptr;
      EXPECT_EQ(ComPrivateKey_InitializePtr(signer, 0, &key), 1);
      const uuid id = Parse(signer);
      EXPECT_EQ(ComPublicKey_Sign(cert, time, id.bytes, ComPrivateKey_SoftUnlock(key)), 0);
      ComPrivateKey_DisposePtr(&key);
    }
    return cert;
  }
  // Stores the certificate as the recipient's certificate file.
  void Bind(ComPublicKey* cert)
  {
    ASSERT_EQ(ComPublicKey_Save(cert), 0);
    ComPublicKey_DisposePtr(&cert);
  }
  void Install(const ShareGrant& g) { ASSERT_EQ(OwnerTrust_Share_Install(SignGrant(g, kOwnerA).data(), 416), 0); }
  int Resolve() { return OwnerTrust_Share_ResolveForAuthorize(recipient_.bytes, 0); }

  uuid recipient_{};
};

TEST_F(ShareResolveTest, ShareCertificateChecks)
{
  struct Case {
    const char* what;
    uint8_t type;
    const char* mail;
    const char* signer;  // null: unsigned
    uint64_t expiry;     // seconds
    int version;
    int result;
  };
  const Case cases[] = {
      {"device-issued", 4, "r@example.com", kDevice, 0, 3, 0},
      {"not yet expired", 4, "r@example.com", kDevice, kNowSeconds + 1, 3, 0},
      {"unsigned", 4, "r@example.com", nullptr, 0, 3, -2},
      {"signed by an owner", 4, "r@example.com", kOwnerA, 0, 3, -3},
      {"format 2", 4, "r@example.com", kDevice, 0, 2, -6},
      {"no mail", 4, "", kDevice, 0, 3, -7},
      {"expired", 4, "r@example.com", kDevice, kNowSeconds, 3, -8},
      {"owner type", 2, "r@example.com", kDevice, 0, 3, -11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPublicKey* cert = Cert(c.type, c.mail, nullptr);
    ComPublicKey_SetVersion(cert, c.version);
    if (c.signer) {
      ComPrivateKey* key = nullptr;
      ASSERT_EQ(ComPrivateKey_InitializePtr(c.signer, 0, &key), 1);
      uuid signer = Parse(c.signer);
      ASSERT_EQ(ComPublicKey_Sign(cert, c.expiry, signer.bytes, ComPrivateKey_SoftUnlock(key)), 0);
      ComPrivateKey_DisposePtr(&key);
    }
    EXPECT_EQ(OwnerTrust_VerifyShareCert(cert), c.result);
    ComPublicKey_DisposePtr(&cert);
  }
  // A Share key naming this device as signer but signed by another key does not verify; a
  // clock that is not set cannot check an expiry.
  ComPublicKey* forged = Cert(4, "r@example.com", nullptr);
  {
    ComPrivateKey* other = nullptr;
    ASSERT_EQ(ComPrivateKey_InitializePtr(kOwnerA, 0, &other), 1);
    const uuid device = Parse(kDevice);
    ASSERT_EQ(ComPublicKey_Sign(forged, 0, device.bytes, ComPrivateKey_SoftUnlock(other)), 0);
    ComPrivateKey_DisposePtr(&other);
  }
  EXPECT_EQ(OwnerTrust_VerifyShareCert(forged), -5);
  ComPublicKey* device = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(kOwnerA, 0, &device), 1);
  EXPECT_EQ(OwnerTrust_VerifyShareCertWith(forged, device), -4);  // not this device's record
  ComPublicKey_DisposePtr(&device);
  ComPublicKey_DisposePtr(&forged);
  ComPublicKey* expiring = Cert(4, "r@example.com", kDevice, kNowSeconds + 60);
  g_SystemTimeMS_IsSet = 0;
  EXPECT_EQ(OwnerTrust_VerifyShareCert(expiring), -9);
  g_SystemTimeMS_IsSet = 1;
  ComPublicKey_DisposePtr(&expiring);
  EXPECT_EQ(OwnerTrust_VerifyShareCert(nullptr), -1);
}

TEST_F(ShareResolveTest, TheRecipientCertificateMustChainToTheMasterOrThisDevice)
{
  Install(MakeGrant(0x41));
  // The key store's own unsigned record of the recipient chains to nothing.
  vorn_test::LogCapture log;
  EXPECT_EQ(Resolve(), 0);
  EXPECT_TRUE(log.has(std::string("Share resolve: ") + kRecipient + " chains to neither the masterkey (-2)"));
  EXPECT_EQ(OwnerTrust_Authorize(recipient_.bytes, 0), 0);
  // A device-issued Share certificate, and an identity certificate of the master key, admit
  // at scope 0 and never at the owners' scope.
  for (ComPublicKey* cert : {Cert(4, "r@example.com", kDevice), Cert(2, "r@example.com", nullptr, 0, true)}) {
    Bind(cert);
    EXPECT_EQ(Resolve(), 1);
    EXPECT_EQ(OwnerTrust_Authorize(recipient_.bytes, 0), 1);
    EXPECT_EQ(OwnerTrust_Authorize(recipient_.bytes, 1), 0);
    EXPECT_EQ(OwnerTrust_Share_ResolveForAuthorize(recipient_.bytes, 1), 0);
  }
  // An expired identity certificate (master expiry in ms) no longer does.
  Bind(Cert(2, "r@example.com", nullptr, (kNowSeconds - 1) * 1000, true));
  EXPECT_EQ(Resolve(), 0);
}

TEST_F(ShareResolveTest, GrantsMatchByIdOrMailAndHonourTheKeyPin)
{
  Bind(Cert(4, "R@Example.COM", kDevice));
  ComPublicKey* bound = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(kRecipient, 0, &bound), 1);
  uint8_t hash[16];
  ASSERT_EQ(ComPublicKey_GetHash(bound, hash), 0);
  ComPublicKey_DisposePtr(&bound);

  // By mail, letter case ignored, only when the grant names no recipient id; a pin that is
  // not the certificate's key hash refuses that grant and the scan goes on.
  ShareGrant other = MakeGrant(0x41, nullptr);
  std::strcpy(other.mail, "someone@example.com");
  ShareGrant pinned = MakeGrant(0x42, nullptr);
  std::memset(pinned.keyPin, 0x5A, 16);
  Install(other);
  Install(pinned);
  vorn_test::LogCapture log;
  EXPECT_EQ(Resolve(), 0);
  EXPECT_TRUE(log.has(std::string("Share grant ") + pinned.grantId.text + " matched " + kRecipient +
                      " but its key pin does not — refusing"));
  ShareGrant byMail = MakeGrant(0x43, nullptr);
  std::memcpy(byMail.keyPin, hash, 16);
  Install(byMail);
  EXPECT_EQ(Resolve(), 1);
  // Scope 2 never admits, nor counts as a live grant; the owners themselves are never
  // admitted through a grant.
  ASSERT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0, 1), kOwnerA).data(), 302), 0);
  ShareGrant scope2 = MakeGrant(0x44);
  scope2.epoch = 1;
  scope2.scope = 2;
  Install(scope2);
  EXPECT_EQ(Resolve(), 0);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(recipient_.bytes), 0);
  ShareGrant scope3 = MakeGrant(0x45);
  scope3.epoch = 1;
  scope3.scope = 3;
  Install(scope3);
  EXPECT_EQ(Resolve(), 1);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(recipient_.bytes), 1);
  ShareGrant toOwner = MakeGrant(0x46, kOwnerA);
  toOwner.epoch = 1;
  Install(toOwner);
  const uuid owner = Parse(kOwnerA);
  EXPECT_EQ(OwnerTrust_Share_ResolveForAuthorize(owner.bytes, 0), 0);
  EXPECT_EQ(OwnerTrust_Share_ResolveForAuthorize(nullptr, 0), 0);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(nullptr), 0);
}

TEST_F(ShareResolveTest, NoGrantAdmitsOnAPendingDevice)
{
  Bind(Cert(4, "r@example.com", kDevice));
  Install(MakeGrant(0x41));
  EXPECT_EQ(Resolve(), 1);
  ASSERT_EQ(OwnerTrust_DowngradeOwner(Parse(kOwnerA).bytes), 0);
  ASSERT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);
  EXPECT_EQ(Resolve(), 0);
  EXPECT_EQ(OwnerTrust_Authorize(recipient_.bytes, 0), 0);
}

TEST_F(ShareResolveTest, TheCacheFollowsTheCertificateFileAndTheGrant)
{
  Bind(Cert(4, "r@example.com", kDevice));
  ShareGrant g = MakeGrant(0x41);
  g.expiresAt = kNowSeconds + 100;
  Install(g);
  EXPECT_EQ(Resolve(), 1);
  // Warm: answered from the cache while the file and the grant stay.
  EXPECT_EQ(Resolve(), 1);
  // A new file (another hash) is checked afresh: a Share key signed by an owner is refused.
  Bind(Cert(4, "r@example.com", kOwnerA));
  EXPECT_EQ(Resolve(), 0);
  Bind(Cert(4, "r@example.com", kDevice));
  EXPECT_EQ(Resolve(), 1);
  // The cached grant expires.
  clock_.advance(100 * 1000);
  EXPECT_EQ(Resolve(), 0);
  // A revoked cached grant.
  ShareGrant h = MakeGrant(0x42);
  Install(h);
  EXPECT_EQ(Resolve(), 1);
  ASSERT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x42, 0), kOwnerA).data(), 302), 0);
  EXPECT_EQ(Resolve(), 0);
}

}  // namespace
