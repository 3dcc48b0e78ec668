// Device attestation against certificates made outside our code: the master key pair comes
// from the key tool, and device certificates are written by sim/ownertrust and signed with
// `openssl pkeyutl` by that master key. Checks the start-up self-check codes, storing a
// certificate (also cut at every step of the save), challenge signatures, the device signer
// and the readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "CloudTestKeys.h"
#include "Libs/Communication/ComID.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000a1";
constexpr const char* kOther = "a3d1e733-0000-0000-0000-0000000000b2";

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Attest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};

  void SetUp() override
  {
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ComPublicKey_SetMasterKeyPath(nullptr);
    uuid id;
    uuid_Parse(&id, kDevice);
    ASSERT_EQ(ComID_Unpack(id.bytes, &g_VornCore.deviceId), 1);
    cloud_test::MakeKeyPair(kDevice, ComKey_Size_1024, ComKey_KeyType_Device);
    cloud_test::MakeKeyPair(kOther, ComKey_Size_1024, ComKey_KeyType_Device);
    std::filesystem::copy_file(CertPath(kDevice), Base("device.public"));
    std::filesystem::copy_file(CertPath(kOther), Base("other.public"));
    MakeCerts();
  }

  void TearDown() override
  {
    g_File_AtomicStepHook = nullptr;
    OwnerTrust_Attest_Dispose();
  }

  std::string Base(const std::string& name) const { return root_.base() + "/" + name; }
  std::string CertPath(const char* id) const { return root_.device(std::string("/etc/vorn/certs/") + id + ".public"); }

  // The certificates, one run of the Python writer; every signature made by openssl.
  void MakeCerts()
  {
    const std::string master = vorn_test::ReadFile(standIns_.masterPublic);
    ASSERT_GT(master.size(), 19u);
    uuid masterId;
    uuid_Set(&masterId, master.data() + 3);
    auto blob = [&](const std::string& from, const std::string& out, const std::string& extra) {
      return "[\"--from-blob\",\"" + Base(from) + "\",\"--format\",\"3\",\"--type\",\"1\",\"--sign-with\",\"" +
             standIns_.masterDer + "\",\"--signer\",\"" + masterId.text + "\",\"--out\",\"" + Base(out) + "\"" + extra +
             "]";
    };
    const std::string list = "[" + blob("device.public", "genuine.cert", "") + "," +
                             blob("device.public", "later.cert", ",\"--time\",\"4102444800000\"") + "," +
                             blob("other.public", "foreign.cert", "") + "," +
                             blob("other.public", "otherpair.cert", std::string(",\"--id\",\"") + kDevice + "\"") +
                             "," + blob("device.public", "mail.cert", ",\"--mail\",\"d@example.com\"") + "," +
                             blob("device.public", "tampered.cert", ",\"--tamper\"") + "]";
    vorn_test::WriteFile(Base("certs.json"), list);
    vorn_test::ChildProcess python;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py",
                              "blobs", Base("certs.json")}));
    ASSERT_EQ(python.Wait(), 0);
  }

  Bytes Cert(const std::string& name) { return ToBytes(vorn_test::ReadFile(Base(name))); }
  void Install(const Bytes& bytes) { vorn_test::WriteFile(CertPath(kDevice), std::string(bytes.begin(), bytes.end())); }
  int Store(const Bytes& bytes) { return OwnerTrust_Attest_StoreCert(bytes.data(), int32_t(bytes.size())); }
};

TEST_F(Attest, StartChecksTheStoredCertificate)
{
  EXPECT_EQ(OwnerTrust_Attest_SelfCheckResult(), -2);  // not initialised yet
  struct Case {
    const char* name;
    const char* file;  // "" none, "own" the unsigned public record, else a made certificate
    int expected;
  } cases[] = {
      {"genuine", "genuine.cert", 0},
      {"missing", "", -2},
      {"garbage", "garbage", -3},
      {"unsigned record", "own", -4},
      {"carries a mail", "mail.cert", -4},
      {"tampered after signing", "tampered.cert", -4},
      {"another device", "foreign.cert", -5},
      {"another key pair", "otherpair.cert", -6},
  };
  const Bytes own = Cert("device.public");
  for (const Case& c : cases) {
    const std::string file = c.file;
    std::filesystem::remove(CertPath(kDevice));
    if (file == "own")
      Install(own);
    else if (file == "garbage")
      Install(ToBytes("not a key blob at all"));
    else if (!file.empty())
      Install(Cert(file));
    EXPECT_EQ(OwnerTrust_Attest_Initialize(), c.expected) << c.name;
    EXPECT_EQ(OwnerTrust_Attest_SelfCheckResult(), c.expected) << c.name;
    EXPECT_EQ(OwnerTrust_Attest_IsValid(), c.expected == 0 ? 1 : 0) << c.name;
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    EXPECT_EQ(OwnerTrust_Attest_GetCertBytes(&bytes, &length), c.expected == 0 ? 0 : -2) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(Bytes(bytes, bytes + length), Cert(file)) << c.name;
    }
  }
  EXPECT_EQ(OwnerTrust_Attest_GetCertBytes(nullptr, nullptr), -1);

  // Without the private key nothing is checked.
  Install(Cert("genuine.cert"));
  std::filesystem::remove(root_.device(std::string("/etc/vorn/certs/") + kDevice + ".private"));
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_Attest_Initialize(), -7);
  EXPECT_EQ(OwnerTrust_Attest_SelfCheckResult(), -7);
  EXPECT_EQ(OwnerTrust_Attest_IsValid(), 0);
  EXPECT_EQ(log.count("Attestation: device private key unavailable (0)"), 1);
  ComKey* key = nullptr;
  EXPECT_EQ(OwnerTrust_Attest_GetDeviceSigner(&key, nullptr), -7);
  EXPECT_EQ(OwnerTrust_Attest_GetDeviceSigner(nullptr, nullptr), -1);
}

TEST_F(Attest, AStoredCertificateIsCheckedFirstAndAgainFromFlash)
{
  EXPECT_EQ(Store(Cert("genuine.cert")), -7);  // not initialised
  std::filesystem::remove(CertPath(kDevice));
  ASSERT_EQ(OwnerTrust_Attest_Initialize(), -2);

  struct Case {
    const char* file;
    int expected;
  } refused[] = {{"foreign.cert", -5}, {"otherpair.cert", -6}, {"mail.cert", -4}, {"tampered.cert", -4}};
  vorn_test::LogCapture log;
  for (const Case& c : refused) {
    EXPECT_EQ(Store(Cert(c.file)), c.expected) << c.file;
    EXPECT_FALSE(vorn_test::Exists(CertPath(kDevice))) << c.file;  // nothing written
  }
  EXPECT_EQ(log.count(std::string("factory.cert: refused — names ") + kOther + ", this device is " + kDevice), 1);
  EXPECT_EQ(log.count("factory.cert: refused — the cert is not for this device's keypair"), 1);
  EXPECT_EQ(log.count("factory.cert: refused — fails the masterkey chain (-10)"), 1);
  EXPECT_EQ(log.count("factory.cert: refused — fails the masterkey chain (-5)"), 1);
  EXPECT_EQ(OwnerTrust_Attest_IsValid(), 0);

  const Bytes big(OwnerTrust_Attest_CERT_MAX + 1, 3);
  EXPECT_EQ(Store(big), -1);
  EXPECT_EQ(OwnerTrust_Attest_StoreCert(big.data(), 0), -1);
  EXPECT_EQ(OwnerTrust_Attest_StoreCert(nullptr, 10), -1);
  EXPECT_EQ(Store(ToBytes("garbage")), -3);

  const Bytes genuine = Cert("genuine.cert");
  EXPECT_EQ(Store(genuine), 0);
  EXPECT_EQ(ToBytes(vorn_test::ReadFile(CertPath(kDevice))), genuine);
  EXPECT_FALSE(vorn_test::Exists(CertPath(kDevice) + ".tmp"));
  EXPECT_EQ(OwnerTrust_Attest_IsValid(), 1);
  EXPECT_EQ(OwnerTrust_Attest_SelfCheckResult(), 0);
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  ASSERT_EQ(OwnerTrust_Attest_GetCertBytes(&bytes, &length), 0);
  EXPECT_EQ(Bytes(bytes, bytes + length), genuine);

  // The certificate as read back: LoadCert parses what was stored.
  ComPublicKey loaded{};
  ComPublicKey_Initialize(&loaded, nullptr, 0);
  EXPECT_EQ(OwnerTrust_Attest_LoadCert(&loaded), 0);
  EXPECT_EQ(OwnerTrust_VerifyDeviceCert(&loaded), 0);
  EXPECT_STREQ(loaded.id.text, kDevice);
  ComPublicKey_Dispose(&loaded);
  EXPECT_EQ(OwnerTrust_Attest_LoadCert(nullptr), -1);
}

// The save cut at each step by ending the process there: on the next start the device holds
// the old certificate or the new one, whole, and never none.
TEST_F(Attest, AStoreCutAtAnyStepLeavesTheOldOrTheNewCertificate)
{
  const Bytes old = Cert("genuine.cert"), fresh = Cert("later.cert");
  g_SystemTimeMS_IsSet = 1;  // the new certificate carries an expiry
  static int s_cut;
  for (s_cut = File_AtomicStep_Open; s_cut <= File_AtomicStep_Done; ++s_cut) {
    Install(old);
    std::filesystem::remove(CertPath(kDevice) + ".tmp");
    ASSERT_EQ(OwnerTrust_Attest_Initialize(), 0);
    const int status = vorn_test::RunInChild([&] {
      g_File_AtomicStepHook = [](int step) {
        if (step == s_cut) _exit(100 + step);
      };
      return Store(fresh) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 100 + s_cut) << "step " << s_cut;

    EXPECT_EQ(OwnerTrust_Attest_Initialize(), 0) << "step " << s_cut;
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(OwnerTrust_Attest_GetCertBytes(&bytes, &length), 0) << "step " << s_cut;
    const Bytes now(bytes, bytes + length);
    // From the rename on, the old file is gone and the whole scratch copy takes its place.
    EXPECT_EQ(now, s_cut >= File_AtomicStep_Rename ? fresh : old) << "step " << s_cut;
  }
  g_SystemTimeMS_IsSet = 0;
}

TEST_F(Attest, ChallengesAreSignedOverTheTranscript)
{
  Install(Cert("genuine.cert"));
  ASSERT_EQ(OwnerTrust_Attest_Initialize(), 0);
  ComPublicKey* device = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(kDevice, 0, &device), 1);
  uuid deviceId, otherId;
  uuid_Parse(&deviceId, kDevice);
  uuid_Parse(&otherId, kOther);

  uint8_t signature[256];
  for (size_t length : {size_t(15), size_t(65), size_t(0)}) {
    const Bytes challenge(length + 1, 7);
    size_t capacity = sizeof signature;
    EXPECT_EQ(OwnerTrust_Attest_SignChallenge(challenge.data(), length, signature, &capacity), -1) << length;
  }
  size_t none = 0;
  const Bytes challenge(16, 0x5a);
  EXPECT_EQ(OwnerTrust_Attest_SignChallenge(challenge.data(), 16, signature, &none), -1);
  EXPECT_EQ(OwnerTrust_Attest_SignChallenge(challenge.data(), 16, nullptr, &none), -1);

  for (size_t length : {size_t(16), size_t(64)}) {
    const Bytes c(length, uint8_t(length));
    size_t capacity = sizeof signature;
    ASSERT_EQ(OwnerTrust_Attest_SignChallenge(c.data(), length, signature, &capacity), 0) << length;
    EXPECT_EQ(capacity, 128u);
    // The transcript, built here: prefix, challenge, binary id (50 bytes for 16).
    Bytes transcript = ToBytes("VornCore-Attest-v1");
    transcript.insert(transcript.end(), c.begin(), c.end());
    transcript.insert(transcript.end(), deviceId.bytes, deviceId.bytes + 16);
    EXPECT_EQ(transcript.size(), 18 + length + 16);
    EXPECT_EQ(ComKey_VerifySignature(device->key, transcript.data(), transcript.size(), signature, capacity), 0);

    EXPECT_EQ(OwnerTrust_Attest_VerifyChallenge(device, deviceId.bytes, c.data(), length, signature, capacity), 0);
    EXPECT_EQ(OwnerTrust_Attest_VerifyChallenge(device, otherId.bytes, c.data(), length, signature, capacity), -8);
    Bytes changed = c;
    changed[0] ^= 1;
    EXPECT_EQ(OwnerTrust_Attest_VerifyChallenge(device, deviceId.bytes, changed.data(), length, signature, capacity),
              -8);
    EXPECT_EQ(OwnerTrust_Attest_VerifyChallenge(device, deviceId.bytes, c.data(), 15, signature, capacity), -1);
    EXPECT_EQ(OwnerTrust_Attest_VerifyChallenge(nullptr, deviceId.bytes, c.data(), length, signature, capacity), -1);
  }
  ComPublicKey_DisposePtr(&device);
}

// The id alone is lent only while the key pair that signs for it loads and unlocks.
TEST_F(Attest, TheDeviceSignerAndItsIdNeedTheKeyPair)
{
  uuid deviceId;
  uuid_Parse(&deviceId, kDevice);
  const std::string privatePath = root_.device(std::string("/etc/vorn/certs/") + kDevice + ".private");
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"no private key", [&] { std::filesystem::remove(privatePath); }},
      {"a key pair of another type under the device id",
       [&] {
         std::filesystem::remove(privatePath);
         std::filesystem::remove(CertPath(kDevice));
         cloud_test::MakeKeyPair(kDevice, ComKey_Size_1024, ComKey_KeyType_Owner);
       }},
      {"no device id", [] { ComID_Clear(&g_VornCore.deviceId); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerTrust_Attest_Dispose();
    uint8_t id[UUID_SIZE] = {};
    ComKey* key = nullptr;
    ASSERT_EQ(OwnerTrust_Attest_GetDeviceSigner(nullptr, id), 0);
    EXPECT_EQ(Bytes(id, id + UUID_SIZE), Bytes(deviceId.bytes, deviceId.bytes + UUID_SIZE));
    ASSERT_EQ(OwnerTrust_Attest_GetDeviceSigner(&key, id), 0);
    EXPECT_NE(key, nullptr);

    c.fault();
    OwnerTrust_Attest_Dispose();
    std::memset(id, 0, sizeof id);
    EXPECT_EQ(OwnerTrust_Attest_GetDeviceSigner(nullptr, id), -7);
    EXPECT_EQ(OwnerTrust_Attest_GetDeviceSigner(&key, nullptr), -7);
    EXPECT_EQ(OwnerTrust_Attest_GetDeviceSigner(&key, id), -7);
    EXPECT_EQ(Bytes(id, id + UUID_SIZE), Bytes(UUID_SIZE, 0));

    // The device as it was, for the next case.
    ComID_Unpack(deviceId.bytes, &g_VornCore.deviceId);
    std::filesystem::remove(privatePath);
    std::filesystem::remove(CertPath(kDevice));
    cloud_test::MakeKeyPair(kDevice, ComKey_Size_1024, ComKey_KeyType_Device);
  }
}

TEST_F(Attest, TheDevicePublicKeyAndTheStoredCertificateAreReadBack)
{
  const Bytes own = Cert("device.public");
  uint8_t out[1024];
  size_t capacity = sizeof out;
  ASSERT_EQ(OwnerTrust_Attest_GetDevicePublicKey(out, &capacity), 0);
  EXPECT_EQ(Bytes(out, out + capacity), own);
  size_t small = 20;
  EXPECT_EQ(OwnerTrust_Attest_GetDevicePublicKey(out, &small), -3);
  EXPECT_EQ(OwnerTrust_Attest_GetDevicePublicKey(nullptr, &capacity), -1);

  ComPublicKey key{};
  ComPublicKey_Initialize(&key, nullptr, 0);
  vorn_test::LogCapture log;
  struct Case {
    std::string contents;  // "-" no file
    int expected;
    const char* line;
  } cases[] = {
      {"-", -2, nullptr},
      {"", -3, "Device cert has an impossible size (0 bytes)"},
      {std::string(1025, 'x'), -3, "Device cert has an impossible size (1025 bytes)"},
      {"no blob", -3, "Device cert does not parse (-2)"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(CertPath(kDevice));
    if (c.contents != "-") vorn_test::WriteFile(CertPath(kDevice), c.contents);
    EXPECT_EQ(OwnerTrust_Attest_LoadCert(&key), c.expected) << c.contents.size();
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 1) << c.line;
    }
  }
  ComPublicKey_Dispose(&key);

  capacity = sizeof out;
  EXPECT_EQ(OwnerTrust_Attest_GetDevicePublicKey(out, &capacity), -7);  // the file is gone
}

}  // namespace
