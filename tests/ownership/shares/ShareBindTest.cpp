// Binding share recipients' keys: "enroll" against a live grant within 7 days and
// "registershare" with the grant, plain keys signed by the device as Share certificates and
// identity certificates kept as they are, the existing-certificate rule, possession proofs
// (also made by the Python recipient client), and mail certificates that verify a
// recipient's mail for the alarm mail list.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "../ShareFixture.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareBind.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "LogCapture.h"

namespace {

using share_test::Bytes;
using share_test::kDevice;
using share_test::kMail;
using share_test::kNowSeconds;
using share_test::kOwnerA;
using share_test::kOwnerB;
using share_test::kRecipient;
using share_test::Parse;
using share_test::Proof;
using share_test::PublicBlob;

constexpr const char* kOther = "0f000000-0000-4000-8000-00000000000f";  // a second key of nobody

class ShareBindTest : public share_test::ShareFixture {
protected:
  void SetUp() override
  {
    ShareFixture::SetUp();
    vorn_test::EnsureKeyPair(kOther);
    recipient_ = Parse(kRecipient);
  }

  void Install(const ShareGrant& g) { ASSERT_EQ(OwnerTrust_Share_Install(SignGrant(g, kOwnerA).data(), 416), 0); }
  // Enrolls the key store pair of keyOwner (its plain public record) for the recipient.
  int Enroll(const char* keyOwner, const char* recipient = kRecipient)
  {
    const Bytes key = PublicBlob(keyOwner), proof = Proof(keyOwner, recipient);
    const uuid id = Parse(recipient);
    return OwnerTrust_Share_Enroll(id.bytes, key.data(), key.size(), proof.data(), proof.size());
  }
  int EnrollBlob(const Bytes& key, const Bytes& proof)
  {
    return OwnerTrust_Share_Enroll(recipient_.bytes, key.data(), key.size(), proof.data(), proof.size());
  }
  int Register(const ShareGrant& g, const Bytes& key, const Bytes& proof)
  {
    const Bytes grant = SignGrant(g, kOwnerA);
    return OwnerTrust_Share_RegisterShare(grant.data(), grant.size(), key.data(), key.size(), proof.data(),
                                          proof.size());
  }
  // The recipient's key as a master-signed owner-class certificate for the id, in bytes.
  Bytes IdentityCert(const char* id, uint64_t expiryMS = 0)
  {
    ComPublicKey* cert = vorn_test::OwnerKey(kRecipient, ComKey_KeyType_Owner, "Ident@Example.com", nullptr);
    uuid_Parse(&cert->id, id);
    master_.Sign(cert, expiryMS);
    Bytes out(ComKey_FileMax);
    size_t length = out.size();
    EXPECT_GT(ComPublicKey_ToBytes(cert, out.data(), &length), 0);
    out.resize(length);
    ComPublicKey_DisposePtr(&cert);
    return out;
  }
  ComPublicKey* Bound()
  {
    ComPublicKey* cert = nullptr;
    EXPECT_EQ(ComPublicKey_InitializePtr(kRecipient, 0, &cert), 1);
    return cert;
  }
  // A master-signed share-mail certificate of the recipient id over the key store pair of
  // keyOwner.
  ComPublicKey* MailCert(const char* keyOwner, const char* mail = "Verified@Example.com")
  {
    ComPublicKey* cert = vorn_test::OwnerKey(keyOwner, ComKey_KeyType_Share, mail, nullptr);
    cert->id = recipient_;
    master_.Sign(cert);
    return cert;
  }

  uuid recipient_{};
};

TEST_F(ShareBindTest, APlainKeyBecomesADeviceIssuedShareCertificate)
{
  ShareGrant g = MakeGrant(0x41);
  g.expiresAt = kNowSeconds + 3600;
  Install(g);
  EXPECT_EQ(OwnerTrust_Share_IsEnrolled(&g), 0);
  EXPECT_EQ(Enroll(kRecipient), 0);
  ComPublicKey* cert = Bound();
  EXPECT_EQ(OwnerTrust_VerifyShareCert(cert), 0);
  EXPECT_EQ(cert->keyType, ComKey_KeyType_Share);
  EXPECT_STREQ(cert->mail, kMail);
  EXPECT_EQ(cert->time, g.expiresAt);
  EXPECT_STREQ(cert->signerId.text, kDevice);
  ComPublicKey_DisposePtr(&cert);
  EXPECT_EQ(OwnerTrust_Share_IsEnrolled(&g), 1);
  EXPECT_EQ(OwnerTrust_Share_ResolveForAuthorize(recipient_.bytes, 0), 1);
  // Its mail is not verified yet, and the cloud sync is told to look for it.
  char mail[80];
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMail(&g, mail, sizeof mail), 0);
  EXPECT_EQ(OwnerTrust_Share_HasMailCert(recipient_.bytes), 0);
  int cursor = 0;
  uint8_t next[16];
  EXPECT_EQ(OwnerTrust_Share_NextUnverifiedMail(&cursor, next), 1);
  EXPECT_EQ(std::memcmp(next, recipient_.bytes, 16), 0);
  EXPECT_EQ(cursor, 1);
  EXPECT_EQ(OwnerTrust_Share_NextUnverifiedMail(&cursor, next), 0);
  EXPECT_EQ(OwnerTrust_Share_NextUnverifiedMail(nullptr, next), -1);

  // A valid device-issued certificate on file: a second key is refused; once it expired (a
  // later grant keeps the recipient invited) the new key replaces it.
  ShareGrant longer = MakeGrant(0x42);
  longer.expiresAt = kNowSeconds + 7200;
  Install(longer);
  EXPECT_EQ(Enroll(kOther), -19);
  clock_.advance(3600 * 1000);
  EXPECT_EQ(Enroll(kOther), 0);
  cert = Bound();
  EXPECT_EQ(cert->time, longer.expiresAt);
  ComPublicKey_DisposePtr(&cert);
}

TEST_F(ShareBindTest, EnrollmentRefusals)
{
  // No live grant for the uuid (one by mail only does not count).
  Install(MakeGrant(0x40, nullptr));
  EXPECT_EQ(Enroll(kRecipient), -17);
  // Seven days after issuedAt, to the second.
  ShareGrant late = MakeGrant(0x41);
  late.issuedAt = kNowSeconds - 604801;
  Install(late);
  EXPECT_EQ(Enroll(kRecipient), -18);
  ShareGrant inTime = MakeGrant(0x42);
  inTime.issuedAt = kNowSeconds - 604799;
  ASSERT_EQ(OwnerTrust_Share_Revoke(SignRevoke(MakeRevoke(0x41, 0), kOwnerA).data(), 302), 0);
  Install(inTime);
  // A recipient who is an owner, even with a live grant.
  Install(MakeGrant(0x43, kOwnerB));
  vorn_test::LogCapture log;
  EXPECT_EQ(Enroll(kOwnerB, kOwnerB), -21);
  EXPECT_TRUE(log.has(std::string("Share enroll refused: ") + kOwnerB + " is an owner of this device (a self-share)"));
  // A proof by another key, a key that does not parse, empty arguments.
  EXPECT_EQ(EnrollBlob(PublicBlob(kRecipient), Proof(kOther, kRecipient)), -4);
  EXPECT_TRUE(log.has("Share enroll refused: not self-signed by the submitted key (possession)"));
  Bytes broken = PublicBlob(kRecipient);
  broken[5] ^= 0xFF;
  EXPECT_EQ(EnrollBlob(broken, Proof(kRecipient, kRecipient)), -1);
  EXPECT_TRUE(log.has("Share enroll refused: the recipient public key does not parse"));
  EXPECT_EQ(EnrollBlob({}, Proof(kRecipient, kRecipient)), -1);
  EXPECT_EQ(OwnerTrust_Share_Enroll(nullptr, broken.data(), broken.size(), broken.data(), 1), -1);
  // Identity-shaped keys: another uuid's, expired, or not from the master.
  EXPECT_EQ(EnrollBlob(IdentityCert(kOther), Proof(kRecipient, kRecipient)), -1);
  EXPECT_TRUE(log.has(std::string("Share bind refused: a signed owner-class key for ") + kOther +
                      " was submitted under " + kRecipient));
  EXPECT_EQ(EnrollBlob(IdentityCert(kRecipient, kNowSeconds * 1000 - 1), Proof(kRecipient, kRecipient)), -8);
  ComPublicKey* forged = vorn_test::OwnerKey(kRecipient, ComKey_KeyType_Owner, "x@example.com", nullptr);
  {
    ComPrivateKey* key = nullptr;
    ASSERT_EQ(ComPrivateKey_InitializePtr(kOther, 0, &key), 1);
    ASSERT_EQ(ComPublicKey_Sign(forged, 0, master_.id().bytes, ComPrivateKey_SoftUnlock(key)), 0);
    ComPrivateKey_DisposePtr(&key);
  }
  Bytes forgedBytes(ComKey_FileMax);
  size_t length = forgedBytes.size();
  ASSERT_GT(ComPublicKey_ToBytes(forged, forgedBytes.data(), &length), 0);
  forgedBytes.resize(length);
  ComPublicKey_DisposePtr(&forged);
  EXPECT_EQ(EnrollBlob(forgedBytes, Proof(kRecipient, kRecipient)), -4);
  EXPECT_TRUE(
      log.has(std::string("Share bind refused: identity cert ") + kRecipient + " does not chain to the root (-5)"));
  // Without the device's key nothing is bound (fail closed).
  ASSERT_TRUE(std::filesystem::remove(root_.device(std::string("/etc/vorn/certs/") + kDevice + ".private")));
  OwnerTrust_Attest_Dispose();
  EXPECT_EQ(Enroll(kRecipient), -15);
  EXPECT_TRUE(log.has("Share enroll: no device signer — cannot bind (fail closed)"));
  share_test::EnsureTypedKeyPair(kDevice, ComKey_KeyType_Device);
  EXPECT_EQ(Enroll(kRecipient), 0);
  g_SystemTimeMS_IsSet = 0;
  EXPECT_EQ(Enroll(kOther), -18);
}

TEST_F(ShareBindTest, IdentityCertificatesAreKeptAndTheirMailCountsAsVerified)
{
  ShareGrant g = MakeGrant(0x41);
  Install(g);
  const Bytes identity = IdentityCert(kRecipient);
  ASSERT_EQ(EnrollBlob(identity, Proof(kRecipient, kRecipient)), 0);
  EXPECT_EQ(vorn_test::ReadFile(root_.device(std::string("/etc/vorn/certs/") + kRecipient + ".public")),
            std::string(identity.begin(), identity.end()));
  EXPECT_EQ(OwnerTrust_Share_IsEnrolled(&g), 1);
  EXPECT_EQ(OwnerTrust_Share_HasMailCert(recipient_.bytes), 1);
  char mail[80];
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMail(&g, mail, sizeof mail), 1);
  EXPECT_STREQ(mail, "Ident@Example.com");
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMail(&g, mail, 5), -2);
  char list[640];
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMailList(list, sizeof list), 0);
  EXPECT_STREQ(list, "Ident@Example.com");
  // A plain key does not replace an identity certificate; another identity certificate does.
  EXPECT_EQ(Enroll(kOther), -19);
  EXPECT_EQ(EnrollBlob(identity, Proof(kRecipient, kRecipient)), 0);
  // An identity certificate's holder needs no mail certificate.
  ComPublicKey* mailCert = MailCert(kRecipient);
  EXPECT_EQ(OwnerTrust_Share_StoreMailCert(mailCert), 0);
  ComPublicKey_DisposePtr(&mailCert);
  EXPECT_FALSE(vorn_test::Exists(root_.device(std::string("/etc/vorn/certs/") + kRecipient + ".mail")));
}

TEST_F(ShareBindTest, AMailCertificateVerifiesTheBoundKeysMail)
{
  ShareGrant g = MakeGrant(0x41);
  Install(g);
  ComPublicKey* early = MailCert(kRecipient);
  EXPECT_EQ(OwnerTrust_Share_StoreMailCert(early), -17);  // nothing bound yet
  ComPublicKey_DisposePtr(&early);
  ASSERT_EQ(Enroll(kRecipient), 0);

  vorn_test::LogCapture log;
  ComPublicKey* otherKey = MailCert(kOther);
  EXPECT_EQ(OwnerTrust_Share_StoreMailCert(otherKey), -4);
  EXPECT_TRUE(log.has(std::string("Share mail cert ") + kRecipient +
                      " carries a DIFFERENT key than the one enrolled — refused"));
  ComPublicKey_DisposePtr(&otherKey);
  ComPublicKey* unsignedCert = vorn_test::OwnerKey(kRecipient, ComKey_KeyType_Share, "v@example.com", nullptr);
  EXPECT_EQ(OwnerTrust_Share_StoreMailCert(unsignedCert), -4);
  EXPECT_TRUE(log.has(std::string("Share mail cert ") + kRecipient + " rejected by the masterkey chain check: -2"));
  ComPublicKey_DisposePtr(&unsignedCert);
  EXPECT_FALSE(vorn_test::Exists(root_.device(std::string("/etc/vorn/certs/") + kRecipient + ".mail")));
  char list[640];
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMailList(list, sizeof list), 0);
  EXPECT_STREQ(list, "");

  int changes = 0;
  OwnerTrust_Share_SetChangeCallback([](void* context, int) { ++*static_cast<int*>(context); }, &changes);
  // The first owner is told through the authentication client; offline, that is only logged.
  Auth_Client offline{};
  g_AuthClient = &offline;
  ComPublicKey* cert = MailCert(kRecipient);
  EXPECT_EQ(OwnerTrust_Share_StoreMailCert(cert), 0);
  g_AuthClient = nullptr;
  EXPECT_TRUE(log.has(std::string("Share ") + kRecipient +
                      ": could not mail the owner about the confirmed recipient (-1) — continuing"));
  ComPublicKey_DisposePtr(&cert);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(OwnerTrust_Share_HasMailCert(recipient_.bytes), 1);
  int cursor = 0;
  uint8_t next[16];
  EXPECT_EQ(OwnerTrust_Share_NextUnverifiedMail(&cursor, next), 0);
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMailList(list, sizeof list), 0);
  EXPECT_STREQ(list, "Verified@Example.com");

  // Three verified mails that do not fit the caller's buffer: -2 and an empty list.
  for (int start : {0x42, 0x43})
    Install(MakeGrant(start));
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMailList(list, sizeof list), 0);
  EXPECT_STREQ(list, "Verified@Example.com;Verified@Example.com;Verified@Example.com");
  char small[40] = "x";
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMailList(small, sizeof small), -2);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(OwnerTrust_Share_GetVerifiedMailList(nullptr, 10), -1);
  OwnerTrust_Share_SetChangeCallback(nullptr, nullptr);
}

TEST_F(ShareBindTest, RegisterShareInstallsTheGrantWithItsBinding)
{
  ShareGrant g = MakeGrant(0x41);
  g.issuedAt = kNowSeconds - 30 * 86400;  // no 7-day limit here
  EXPECT_EQ(Register(g, PublicBlob(kRecipient), Proof(kRecipient, kRecipient)), 0);
  EXPECT_EQ(OwnerTrust_Share_Count(), 1);
  EXPECT_EQ(OwnerTrust_Share_IsEnrolled(&g), 1);
  EXPECT_EQ(OwnerTrust_Share_ResolveForAuthorize(recipient_.bytes, 0), 1);
  EXPECT_EQ(Register(g, PublicBlob(kOther), Proof(kOther, kRecipient)), -19);

  struct Case {
    const char* what;
    ShareGrant grant;
    int result;
  };
  ShareGrant toOwner = MakeGrant(0x42, kOwnerB);
  ShareGrant byMail = MakeGrant(0x43, nullptr);
  ShareGrant stale = MakeGrant(0x44);
  stale.epoch = 1;
  ShareGrant wrongScope = MakeGrant(0x45);
  wrongScope.scope = 0;
  const Case cases[] = {
      {"owner recipient", toOwner, -21},
      {"by mail", byMail, -1},
      {"stale", stale, -7},
      {"scope", wrongScope, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Register(c.grant, PublicBlob(kOther), Proof(kOther, kOwnerB)), c.result);
  }
  EXPECT_EQ(OwnerTrust_Share_Count(), 1);
  const Bytes grant = SignGrant(MakeGrant(0x46), kOwnerA), key = PublicBlob(kOther);
  EXPECT_EQ(OwnerTrust_Share_RegisterShare(grant.data(), 415, key.data(), key.size(), key.data(), 1), -1);
}

TEST_F(ShareBindTest, AFailedGrantCommitTakesANewCertificateBackButKeepsAnIdentityCertificate)
{
  const std::string path = root_.device(std::string("/etc/vorn/certs/") + kRecipient + ".public");
  const Bytes identity = IdentityCert(kRecipient), plain = PublicBlob(kRecipient);
  std::filesystem::create_directories(root_.device(OwnerTrust_STORE_TMP_PATH) + "/in-the-way");
  vorn_test::LogCapture log;
  EXPECT_EQ(Register(MakeGrant(0x41), plain, Proof(kRecipient, kRecipient)), -15);
  EXPECT_TRUE(log.has("RegisterShare: grant commit failed (-15) — rolled back the bound cert"));
  EXPECT_FALSE(vorn_test::Exists(path));
  EXPECT_EQ(OwnerTrust_Share_Count(), 0);

  vorn_test::WriteFile(path, std::string(identity.begin(), identity.end()));
  EXPECT_EQ(Register(MakeGrant(0x42), identity, Proof(kRecipient, kRecipient)), -15);
  EXPECT_TRUE(log.has(std::string("RegisterShare: grant commit failed (-15) — the identity cert for ") + kRecipient +
                      " stays on file (it may back another grant)"));
  EXPECT_TRUE(vorn_test::Exists(path));
  std::filesystem::remove_all(root_.device(OwnerTrust_STORE_TMP_PATH));
}

TEST_F(ShareBindTest, ProofsAndKeysFromThePythonRecipientClientBind)
{
  Install(MakeGrant(0x41));
  const std::string dir = root_.base() + "/python";
  std::filesystem::create_directories(dir);
  ownership_test::MakeKey(dir + "/recipient.pem", 2048);
  share_test::RunShareClient(dir, std::string("[[\"proof\",\"--key\",\"") + dir +
                                      "/recipient.pem\",\"--recipient\",\"" + kRecipient + "\",\"--out\",\"" + dir +
                                      "/proof\"]]");
  ownership_test::Peer({"blob", "--key", dir + "/recipient.pem", "--id", kRecipient, "--out", dir + "/key"});
  const Bytes key = ownership_test::Bytes(dir + "/key"), proof = ownership_test::Bytes(dir + "/proof");
  ASSERT_EQ(proof.size(), 256u);
  EXPECT_EQ(EnrollBlob(key, Bytes(proof.begin(), proof.end() - 1)), -4);
  EXPECT_EQ(EnrollBlob(key, proof), 0);
  ComPublicKey* cert = Bound();
  EXPECT_EQ(OwnerTrust_VerifyShareCert(cert), 0);
  EXPECT_EQ(cert->keySize, ComKey_Size_2048);
  ComPublicKey_DisposePtr(&cert);
}

}  // namespace
