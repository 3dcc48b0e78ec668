// Owner keys and certificate chains against keys made by openssl and certificates written
// and signed outside (the Python serialiser, `openssl pkeyutl -sign`): the master-chain
// checks, owner key intake, the blob head reader and the pending-key match.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../OwnershipPeer.h"
#include "LogCapture.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/crc.h"
#include "TestSupport.h"

namespace {

using ownership_test::Bytes;
using ownership_test::Peer;

constexpr const char* kMaster = "3a57e400-0000-4000-8000-00000000a57e";
constexpr const char* kOwner = "0a000000-0000-4000-8000-0000000000a1";
constexpr uint64_t kNowMS = 1767225600000;  // the manual clock's wall time

// Keys made once for the suite.
std::string s_keys;

class OwnerKeysTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    std::string folder = (std::filesystem::temp_directory_path() / "vorn-keys-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    s_keys = folder;
    for (const char* name : {"master", "other", "owner"})
      ownership_test::MakeKey(s_keys + "/" + name + ".pem");
    ownership_test::MakeKey(s_keys + "/small.pem", 1024);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(s_keys); }

  void SetUp() override
  {
    ComPublicKey_SetMasterKeyPath(nullptr);
    std::filesystem::create_directories(root_.device("/etc/vorn"));
    // The master's public record, where the controller reads it.
    pending_.push_back(json_pack("[s,s,s,s,s,s]", "--key", Key("master").c_str(), "--id", kMaster, "--out",
                                 root_.device(ComPublicKey_DefaultMasterKeyPath).c_str()));
    Flush();
    g_SystemTimeMS_IsSet = 1;
  }
  void TearDown() override { g_SystemTimeMS_IsSet = 0; }

  static std::string Key(const std::string& name) { return s_keys + "/" + name + ".pem"; }

  // The file a blob of the Python serialiser will be written to (at the next Flush); extra
  // arguments as its command line takes them.
  std::string Blob(const std::vector<std::string>& args)
  {
    const std::string out = root_.base() + "/blob" + std::to_string(pending_.size() + 100 * ++flushes_);
    json_t* list = json_array();
    json_array_append_new(list, json_string("--out"));
    json_array_append_new(list, json_string(out.c_str()));
    for (const std::string& a : args)
      json_array_append_new(list, json_string(a.c_str()));
    pending_.push_back(list);
    return out;
  }
  // Writes the pending blobs in one run of the serialiser.
  void Flush()
  {
    json_t* all = json_array();
    for (json_t* one : pending_)
      json_array_append_new(all, one);
    pending_.clear();
    char* text = json_dumps(all, JSON_COMPACT);
    vorn_test::WriteFile(root_.base() + "/blobs.json", text);
    free(text);
    json_decref(all);
    Peer({"blobs", root_.base() + "/blobs.json"});
  }
  // A certificate of the owner's key signed by the master: type, mail and expiry.
  std::string Cert(int type, const std::string& mail, uint64_t expiry, std::vector<std::string> more = {})
  {
    std::vector<std::string> args = {"--key",       Key("owner"),
                                     "--id",        kOwner,
                                     "--type",      std::to_string(type),
                                     "--mail",      mail,
                                     "--time",      std::to_string(expiry),
                                     "--sign-with", Key("master"),
                                     "--signer",    kMaster};
    args.insert(args.end(), more.begin(), more.end());
    return Blob(args);
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{int64_t(kNowMS), 1000000};
  std::vector<json_t*> pending_;
  int flushes_ = 0;
};

using Check = int (*)(ComPublicKey*);

TEST_F(OwnerKeysTest, CertificatesSignedOutsideChainToTheMasterKey)
{
  const std::string mail = "owner@example.com";
  struct Case {
    const char* what;
    std::string blob;
    int owner, shareMail, device;  // the three predicates' codes
  };
  const std::vector<Case> cases = {
      {"Owner, no expiry", Cert(2, mail, 0), 0, 0, -10},
      {"Account", Cert(3, mail, 0), 0, 0, -10},
      {"Team", Cert(5, mail, 0), 0, 0, -10},
      {"Share", Cert(4, mail, 0), -11, 0, -10},
      {"untyped", Cert(0, mail, 0), -11, -11, -10},
      {"Device without mail", Cert(1, "", 0), -7, -7, 0},
      {"Device with a mail", Cert(1, mail, 0), -11, -11, -10},
      {"Owner without mail", Cert(2, "", 0), -7, -7, -11},
      {"expires in an hour", Cert(2, mail, kNowMS + 3600000), 0, 0, -10},
      {"expired a second ago", Cert(2, mail, kNowMS - 1000), -8, -8, -10},
      // The expiry is in milliseconds: a time in seconds lies in 1970.
      {"expiry written in seconds", Cert(2, mail, kNowMS / 1000 + 3600), -8, -8, -10},
      {"tampered after signing", Cert(2, mail, 0, {"--tamper"}), -5, -5, -10},
      {"format 2", Cert(2, mail, 0, {"--format", "2"}), -6, -6, -6},
      {"unsigned", Blob({"--key", Key("owner"), "--id", kOwner, "--type", "2", "--mail", mail}), -2, -2, -2},
      {"signed by another key under its own id",
       Blob({"--key", Key("owner"), "--id", kOwner, "--type", "2", "--mail", mail, "--sign-with", Key("other"),
             "--signer", kOwner}),
       -3, -3, -3},
      {"signed by another key in the master's name",
       Blob({"--key", Key("owner"), "--id", kOwner, "--type", "2", "--mail", mail, "--sign-with", Key("other"),
             "--signer", kMaster}),
       -5, -5, -10},
  };
  Flush();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [check, expected] : {std::pair<Check, int>{OwnerTrust_VerifyOwnerCert, c.owner},
                                          {OwnerTrust_VerifyShareMailCert, c.shareMail},
                                          {OwnerTrust_VerifyDeviceCert, c.device}}) {
      ComPublicKey key{};
      ASSERT_GT(ownership_test::Parse(Bytes(c.blob), &key), 0);
      EXPECT_EQ(check(&key), expected);
      ComPublicKey_Dispose(&key);
    }
  }
  EXPECT_EQ(OwnerTrust_VerifyOwnerCert(nullptr), -1);
  ComPublicKey empty{};
  ComPublicKey_Initialize(&empty, nullptr, 0);
  EXPECT_EQ(OwnerTrust_VerifyDeviceCert(&empty), -1);
}

TEST_F(OwnerKeysTest, AnExpiryNeedsTheWallClock)
{
  struct Case {
    const char* what;
    uint64_t expiry;
    uint8_t clockSet;
    int result;
    std::string blob = "";
  };
  Case cases[] = {
      {"no expiry, clock unknown", 0, 0, 0},
      {"expiry, clock unknown", kNowMS + 3600000, 0, -9},
      {"expiry, clock set", kNowMS + 3600000, 1, 0},
      {"expiry exactly now", kNowMS, 1, 0},
  };
  for (Case& c : cases)
    c.blob = Cert(2, "a@b.c", c.expiry);
  Flush();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_SystemTimeMS_IsSet = c.clockSet;
    ComPublicKey key{};
    ASSERT_GT(ownership_test::Parse(Bytes(c.blob), &key), 0);
    EXPECT_EQ(OwnerTrust_VerifyOwnerCert(&key), c.result);
    ComPublicKey_Dispose(&key);
  }
}

TEST_F(OwnerKeysTest, WithoutAUsableMasterKeyNothingVerifies)
{
  vorn_test::LogCapture log;
  const std::string certPath = Cert(2, "a@b.c", 0);
  Flush();
  const std::vector<uint8_t> cert = Bytes(certPath);
  const std::string masterPath = root_.device(ComPublicKey_DefaultMasterKeyPath);
  std::string master = vorn_test::ReadFile(masterPath);
  // A master record whose id reads but whose CRC does not: the id is known, the key is not.
  master[master.size() - 1] ^= 0x55;
  vorn_test::WriteFile(masterPath, master);
  ComPublicKey key{};
  ASSERT_GT(ownership_test::Parse(cert, &key), 0);
  EXPECT_EQ(OwnerTrust_VerifyOwnerCert(&key), -4);
  EXPECT_TRUE(log.has(std::string("Master public key (") + kMaster + ") unavailable"));
  std::filesystem::remove(masterPath);
  EXPECT_EQ(OwnerTrust_VerifyOwnerCert(&key), -4);
  ComPublicKey_Dispose(&key);
}

TEST_F(OwnerKeysTest, OfferedOwnerKeysAreTakenInOrRefused)
{
  vorn_test::LogCapture log;
  const std::string mail = "new@example.com";
  auto key = [&](const std::string& pem, int type, const std::string& keyMail, const char* id = kOwner,
                 std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--key", Key(pem), "--id", id, "--type", std::to_string(type), "--mail", keyMail};
    args.insert(args.end(), more.begin(), more.end());
    return Blob(args);
  };
  const std::vector<std::string> signedByMaster = {"--sign-with", Key("master"), "--signer", kMaster};
  struct Case {
    const char* what;
    std::string blob;
    int acceptSigned;
    int result;
  };
  const std::string garbage = key("owner", 2, mail);
  const std::vector<Case> cases = {
      {"Owner", key("owner", 2, mail), 0, 0},
      {"Account", key("owner", 3, mail), 0, 0},
      {"Team", key("owner", 5, mail), 0, 0},
      {"Device", key("owner", 1, mail), 0, -8},
      {"untyped", key("owner", 0, mail), 0, -8},
      {"signed, not accepted", key("owner", 2, mail, kOwner, signedByMaster), 0, -4},
      {"signed, accepted", key("owner", 2, mail, kOwner, signedByMaster), 1, 0},
      {"format 2", key("owner", 2, mail, kOwner, {"--format", "2"}), 0, -3},
      {"no mail", key("owner", 2, ""), 0, -5},
      {"1024-bit key", key("small", 2, mail), 0, -6},
      {"all-zero id", key("owner", 2, mail, "00000000-0000-0000-0000-000000000000"), 0, -7},
      {"the master's id", key("owner", 2, mail, kMaster), 0, -7},
      {"bad CRC", garbage, 0, -2},
  };
  const std::string goodPath = key("owner", 2, mail);
  Flush();
  std::string broken = vorn_test::ReadFile(garbage);
  broken.back() ^= 1;  // the CRC
  vorn_test::WriteFile(garbage, broken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPublicKey record{};
    ComPublicKey_Initialize(&record, nullptr, 0);
    const std::vector<uint8_t> blob = Bytes(c.blob);
    EXPECT_EQ(OwnerTrust_Key_ParseOwnerKey(&record, blob.data(), int(blob.size()), c.acceptSigned), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(record.id.text, kOwner);
      EXPECT_STREQ(record.mail, mail.c_str());
    }
    ComPublicKey_Dispose(&record);
  }
  EXPECT_TRUE(log.has("Owner key intake: keyType 1 is not owner-class (Owner/Account/Team)"));
  EXPECT_TRUE(log.has("Owner key intake: parse refused (-4)"));
  ComPublicKey record{};
  ComPublicKey_Initialize(&record, nullptr, 0);
  const std::vector<uint8_t> good = Bytes(goodPath);
  EXPECT_EQ(OwnerTrust_Key_ParseUnsignedOwnerKey(&record, good.data(), int(good.size())), 0);
  EXPECT_EQ(OwnerTrust_Key_ParseOwnerKey(nullptr, good.data(), int(good.size()), 1), -1);
  EXPECT_EQ(OwnerTrust_Key_ParseOwnerKey(&record, good.data(), 0, 1), -1);
  ComPublicKey_Dispose(&record);
}

// A blob of one format with a body as given and a correct CRC.
std::vector<uint8_t> RawBlob(uint8_t format, const std::vector<uint8_t>& body)
{
  std::vector<uint8_t> blob = {format, uint8_t(body.size() >> 8), uint8_t(body.size())};
  blob.insert(blob.end(), body.begin(), body.end());
  const uint16_t crc = crc16(ComPublicKey_CrcSeed, body.data(), body.size());
  blob.push_back(uint8_t(crc >> 8));
  blob.push_back(uint8_t(crc));
  return blob;
}

TEST_F(OwnerKeysTest, BlobHeadsAreReadWithoutTheSignature)
{
  const std::string mail65(65, 'm');
  const std::string account = Cert(3, "a@b.c", 0);
  const std::string format2 = Blob({"--key", Key("small"), "--id", kOwner, "--format", "2", "--mail", "x@y"});
  const std::string format2Long = Blob({"--key", Key("small"), "--id", kOwner, "--format", "2", "--mail", mail65});
  const std::string format3Long = Blob({"--key", Key("small"), "--id", kOwner, "--type", "2", "--mail", mail65});
  Flush();
  std::vector<uint8_t> badCrc = Bytes(account);
  badCrc[10] ^= 1;
  std::vector<uint8_t> tooLong = Bytes(account);
  tooLong[1] = 0x7F;
  std::vector<uint8_t> badFormat = Bytes(account);
  badFormat[0] = 4;
  std::vector<uint8_t> idAndMailLength(16, 0xAB);
  idAndMailLength.push_back(3);  // a mail of 3 bytes that are not there
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    int result;
    uint8_t format, keyType, isSigned;
    const char* mail;
  };
  const std::vector<Case> cases = {
      {"a signed Account cert", Bytes(account), 0, 3, 3, 1, "a@b.c"},
      {"an unsigned format-2 key", Bytes(format2), 0, 2, 0, 0, "x@y"},
      {"format 2, mail of 65 bytes: skipped", Bytes(format2Long), 0, 2, 0, 0, ""},
      {"format 3, mail of 65 bytes", Bytes(format3Long), -11, 0, 0, 0, ""},
      {"four bytes", {3, 0, 0, 0}, -1, 0, 0, 0, ""},
      {"format 4", badFormat, -2, 0, 0, 0, ""},
      {"format 0", RawBlob(0, {1, 2, 3}), -2, 0, 0, 0, ""},
      {"size beyond the bytes", tooLong, -3, 0, 0, 0, ""},
      {"CRC", badCrc, -4, 0, 0, 0, ""},
      {"a field past the size", RawBlob(3, idAndMailLength), -10, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerTrustKeyInfo info;
    EXPECT_EQ(OwnerTrust_Key_Peek(c.blob.data(), int(c.blob.size()), &info), c.result);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.keyType, c.keyType);
    EXPECT_EQ(info.isSigned, c.isSigned);
    EXPECT_STREQ(info.mail, c.mail);
    if (c.result == 0) {
      EXPECT_STREQ(info.id.text, kOwner);
    }
  }
  OwnerTrustKeyInfo info;
  EXPECT_EQ(OwnerTrust_Key_Peek(nullptr, 10, &info), -1);
}

TEST_F(OwnerKeysTest, ACertificateMatchesThePendingKeyByIdMailAndKey)
{
  const std::string cert = Cert(2, "Owner@example.com", 0);
  struct Case {
    const char* what;
    std::string pending;
    int result;
  };
  const std::vector<Case> cases = {
      {"same id, mail and key",
       Blob({"--key", Key("owner"), "--id", kOwner, "--type", "2", "--mail", "Owner@example.com"}), 1},
      {"mail differs in case",
       Blob({"--key", Key("owner"), "--id", kOwner, "--type", "2", "--mail", "owner@example.com"}), 0},
      {"another key", Blob({"--key", Key("other"), "--id", kOwner, "--type", "2", "--mail", "Owner@example.com"}), 0},
      {"another id", Blob({"--key", Key("owner"), "--id", kMaster, "--type", "2", "--mail", "Owner@example.com"}), 0},
  };
  Flush();
  ComPublicKey certificate{};
  ASSERT_GT(ownership_test::Parse(Bytes(cert), &certificate), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPublicKey pending{};
    ASSERT_GT(ownership_test::Parse(Bytes(c.pending), &pending), 0);
    EXPECT_EQ(OwnerTrust_CertMatchesPending(&certificate, &pending), c.result);
    ComPublicKey_Dispose(&pending);
  }
  EXPECT_EQ(OwnerTrust_CertMatchesPending(&certificate, nullptr), 0);
  ComPublicKey_Dispose(&certificate);
}

TEST_F(OwnerKeysTest, OwnerClassAndBlobWrappers)
{
  for (int type = -1; type <= 6; ++type)
    EXPECT_EQ(OwnerTrust_Key_IsOwnerType(type), type == 2 || type == 3 || type == 5 ? 1 : 0) << type;
  const std::string certPath = Cert(5, "team@example.com", 0);
  Flush();
  const std::vector<uint8_t> cert = Bytes(certPath);
  ComPublicKey key{};
  ComPublicKey_Initialize(&key, nullptr, 0);
  EXPECT_EQ(OwnerTrust_Key_FromBlob(&key, cert.data(), int(cert.size())), int(cert.size()));
  std::vector<uint8_t> out(cert.size() + 16);
  size_t length = out.size();
  EXPECT_EQ(OwnerTrust_Key_ToBlob(&key, out.data(), &length), int(cert.size()));
  out.resize(length);
  EXPECT_EQ(out, cert);  // written back byte for byte as the serialiser wrote it
  EXPECT_EQ(OwnerTrust_Key_FromBlob(&key, cert.data(), 0), -1);
  EXPECT_EQ(OwnerTrust_Key_FromBlob(nullptr, cert.data(), 10), -1);
  EXPECT_EQ(OwnerTrust_Key_ToBlob(&key, nullptr, &length), -1);
  ComPublicKey_Dispose(&key);
}

}  // namespace
