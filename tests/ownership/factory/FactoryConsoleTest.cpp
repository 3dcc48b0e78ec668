// The provisioning console: line handling and command matching, every reply and code, the
// verifier payload layout, the wipe rules on an unowned and an owned device, and the reply
// buffers after success and failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../enroll/EnrollPeer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Factory.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "Libs/wString.h"
#include "CloudTestKeys.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

constexpr size_t kReply = 4096;

struct Result {
  int code;
  std::string reply;
};

Result Execute(const char* line)
{
  std::vector<char> reply(kReply, 'x');
  const int code = OwnerTrust_Factory_Execute(line, reply.data(), reply.size());
  return {code, reply.data()};
}

std::string Base64(const std::vector<uint8_t>& bytes)
{
  std::string text(size_t(base64_length(int(bytes.size()))) + 1, '\0');
  text.resize(size_t(base64_encode_s(bytes.data(), int(bytes.size()), text.data(), int(text.size()))));
  return text;
}

// A "factory.verifier" payload: second version byte, salt length S, iterations (LE), w0, L,
// then `salt` bytes of salt (S unless told otherwise).
std::vector<uint8_t> VerifierPayload(uint8_t saltLength, size_t salt)
{
  std::vector<uint8_t> payload = {1, saltLength, 0x10, 0x27, 0, 0};
  payload.resize(payload.size() + 32, 0x11);
  payload.push_back(0x04);
  payload.resize(payload.size() + 64, 0x22);
  payload.resize(payload.size() + salt, 0x33);
  return payload;
}

int s_resetAllowed = 1;
int ResetAllowed(void*) { return s_resetAllowed; }
int Admit(void*) { return 1; }

class FactoryConsoleTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    OwnerTrust_Module_Dispose();
    OwnerTrust_Factory_Initialize();
    std::filesystem::create_directories(root_.device("/etc/vorn/certs"));
  }
  void TearDown() override
  {
    g_File_AtomicStepHook = nullptr;
    OwnerTrust_Module_Dispose();
    ComID_Clear(&g_VornCore.deviceId);
  }
  void RegisterModule(int resetAllowed)
  {
    s_resetAllowed = resetAllowed;
    OwnerTrustModule module{};
    uuid_Parse(&module.deviceType, VORNCORE_DEVICE_TYPE);
    module.permissive = 1;
    module.admit = Admit;
    module.resetAllowed = ResetAllowed;
    testing::internal::CaptureStdout();
    ASSERT_EQ(OwnerTrust_RegisterModule(&module), 0);
    testing::internal::GetCapturedStdout();
  }
  void PlaceVerifierFiles()
  {
    vorn_test::WriteFile(root_.device("/etc/vorn/certs/commissioning.verifier"), std::string(123, 'v'));
    vorn_test::WriteFile(root_.device("/etc/vorn/certs/commissioning.verifier.tmp"), std::string(50, 't'));
  }
  bool VerifierFilesPresent() const
  {
    return vorn_test::Exists(root_.device("/etc/vorn/certs/commissioning.verifier")) ||
           vorn_test::Exists(root_.device("/etc/vorn/certs/commissioning.verifier.tmp"));
  }

  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
};

TEST_F(FactoryConsoleTest, LinesAndCommandMatching)
{
  const std::string longest = "factory.audit" + std::string(2048 - 13, ' ');
  const std::string tooLong = longest + " ";
  const std::string audit = std::string("OK ") + OwnerTrust_Factory_AUDIT;
  struct Case {
    std::string line;
    int code;
    std::string reply;  // empty: "ERR <code>"
  } cases[] = {
      {"factory.audit", 0, audit},
      {" \tfactory.audit \t\r\n", 0, audit},
      {longest, 0, audit},
      {tooLong, -1, ""},
      {"factory.audit extra words", 0, audit},  // an argument it does not take is ignored
      {"factory.auditx", -2, ""},
      {"factory.rootx", -2, ""},
      {"FACTORY.AUDIT", -2, ""},
      {"factory", -2, ""},
      {"", -2, ""},
      {"\r\n", -2, ""},
      {"factory.cert", -1, ""},
      {"factory.cert   \t", -1, ""},
      {"factory.verifier", -1, ""},
      {"factory.pake.step", -1, ""},
      {"factory.pake.stepAAAA", -2, ""},
      {"factory.cert !!!!", -4, ""},
      {"factory.cert QUJD=", -4, ""},  // not a multiple of four
      {"factory.cert QU=D", -4, ""},   // padding inside
      {"factory.cert QUJD\tQUJD", -4, ""},
      {"factory.pake.step @@@@", -4, ""},
  };
  for (const Case& c : cases) {
    const Result r = Execute(c.line.c_str());
    EXPECT_EQ(r.code, c.code) << '"' << c.line << '"';
    EXPECT_EQ(r.reply, c.reply.empty() ? "ERR " + std::to_string(c.code) : c.reply) << '"' << c.line << '"';
  }
  EXPECT_EQ(Execute(nullptr).reply, "ERR -1");
  EXPECT_EQ(OwnerTrust_Factory_Execute(nullptr, nullptr, 0), -1);
}

TEST_F(FactoryConsoleTest, HelpListsEveryCommand)
{
  for (const char* line : {"help", "?", "  ?  "}) {
    const Result r = Execute(line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.reply.rfind("OK ", 0), 0u);
    for (const char* command : {"help", "?", "factory.pubkey", "factory.root", "factory.cert", "factory.verifier",
                                "factory.pake.begin", "factory.pake.step", "factory.wipe", "factory.audit"})
      EXPECT_NE(r.reply.find(command), std::string::npos) << command;
    EXPECT_EQ(std::count(r.reply.begin(), r.reply.end(), '\n'), 9);  // a heading, then one line each
  }
}

TEST_F(FactoryConsoleTest, RootGivesTheMasterKeyUuid)
{
  EXPECT_EQ(Execute("factory.root").reply, "ERR -5");  // no master key file yet
  vorn_test::TestMaster master;
  EXPECT_EQ(Execute("factory.root   ").reply, std::string("OK ") + master.id().text);
}

TEST_F(FactoryConsoleTest, DeviceKeyCertificateAndHandshakeFailuresAreMinusFive)
{
  // Without a device key the public key is unavailable and no certificate is stored; without
  // a verifier no handshake begins, and a step outside a handshake fails.
  const std::string cert = "factory.cert " + Base64(std::vector<uint8_t>(300, 7));
  const std::string step = "factory.pake.step " + Base64(std::vector<uint8_t>(65, 4));
  for (const std::string& line : {std::string("factory.pubkey"), cert, std::string("factory.pake.begin"), step})
    EXPECT_EQ(Execute(line.c_str()).reply, "ERR -5") << line;
  EXPECT_EQ(log_.count("factory.pubkey: device public key unavailable ("), 1);
  // More than 1024 decoded bytes is the wrong length.
  const std::string big = "factory.cert " + Base64(std::vector<uint8_t>(1025, 7));
  EXPECT_EQ(Execute(big.c_str()).reply, "ERR -4");
  const std::string bigStep = "factory.pake.step " + Base64(std::vector<uint8_t>(1025, 7));
  EXPECT_EQ(Execute(bigStep.c_str()).reply, "ERR -4");
}

TEST_F(FactoryConsoleTest, VerifierPayloadLayout)
{
  // -4: the layout is wrong; -5: the layout is right and the record goes to the writer, which
  // does not write it (its L is no curve point).
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    int code;
  } cases[] = {
      {"118 bytes", VerifierPayload(16, 15), -4},      {"salt 15 in 118", VerifierPayload(15, 15), -4},
      {"salt 16 in 119", VerifierPayload(16, 16), -5}, {"salt 32 in 135", VerifierPayload(32, 32), -5},
      {"salt 16 in 120", VerifierPayload(16, 17), -4}, {"salt 33 in 136", VerifierPayload(33, 33), -4},
      {"salt 17 in 119", VerifierPayload(17, 16), -4}, {"salt 0", VerifierPayload(0, 30), -4},
  };
  for (const Case& c : cases) {
    const std::string line = "factory.verifier " + Base64(c.payload);
    EXPECT_EQ(Execute(line.c_str()).code, c.code) << c.what;
  }
  EXPECT_EQ(Execute("factory.verifier ====").code, -4);
}

TEST_F(FactoryConsoleTest, WipeOnAnUnownedDeviceRemovesTheVerifier)
{
  vorn_test::OwnershipRecord record;
  PlaceVerifierFiles();
  EXPECT_EQ(OwnerTrust_Factory_WipedThisBoot(), 0);
  EXPECT_EQ(Execute("factory.wipe").reply, "OK");
  EXPECT_FALSE(VerifierFilesPresent());
  EXPECT_EQ(OwnerTrust_Factory_WipedThisBoot(), 1);
  EXPECT_EQ(Execute("factory.wipe").reply, "OK");  // nothing to remove is no failure
  OwnerTrust_Factory_Initialize();
  EXPECT_EQ(OwnerTrust_Factory_WipedThisBoot(), 0);
}

TEST_F(FactoryConsoleTest, WipeOfAnOwnedDeviceNeedsTheModulesConsent)
{
  struct Case {
    const char* what;
    int module;  // -1 none, else its resetAllowed answer
    int code;
  } cases[] = {{"no module", -1, -3}, {"module refuses", 0, -3}, {"module allows", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerTrust_Module_Dispose();
    OwnerTrust_Factory_Initialize();
    log_.clear();
    vorn_test::OwnershipRecord record;
    record.OwnedByAStranger();
    ASSERT_EQ(OwnerTrust_IsOwned(), 1);
    if (c.module >= 0) RegisterModule(c.module);
    PlaceVerifierFiles();
    const Result r = Execute("factory.wipe");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(OwnerTrust_Factory_WipedThisBoot(), c.code == 0 ? 1 : 0);
    EXPECT_EQ(OwnerTrust_IsOwned(), c.code == 0 ? 0 : 1);
    EXPECT_EQ(VerifierFilesPresent(), c.code != 0);
    EXPECT_EQ(log_.count("reset conditions are not met"), c.code == -3 ? 1 : 0);
  }
}

TEST_F(FactoryConsoleTest, AFailedResetKeepsTheVerifierAndIsMinusFive)
{
  vorn_test::OwnershipRecord record;
  record.OwnedByAStranger();
  RegisterModule(1);
  PlaceVerifierFiles();
  // The store's scratch file cannot be created: the reset is not persisted.
  g_File_AtomicStepHook = [](int step) {
    if (step == File_AtomicStep_Open) std::filesystem::create_directories(Platform_Path(OwnerTrust_STORE_TMP_PATH));
  };
  EXPECT_EQ(Execute("factory.wipe").reply, "ERR -5");
  g_File_AtomicStepHook = nullptr;
  EXPECT_EQ(log_.count("factory.wipe: OwnerTrust_Reset failed ("), 1);
  EXPECT_EQ(OwnerTrust_Factory_WipedThisBoot(), 1);
  EXPECT_EQ(OwnerTrust_IsOwned(), 1);
  EXPECT_TRUE(vorn_test::Exists(root_.device("/etc/vorn/certs/commissioning.verifier")));
}

TEST_F(FactoryConsoleTest, PubkeyGivesTheDeviceKeyAndCertStoresAMasterSignedCertificate)
{
  constexpr char kDevice[] = "a3d1e733-0000-0000-0000-0000000000c2";
  vorn_test::TestMaster master;
  ASSERT_EQ(ComID_Parse(kDevice, &g_VornCore.deviceId), 1);
  cloud_test::MakeKeyPair(kDevice, ComKey_Size_1024, ComKey_KeyType_Device);
  const std::vector<uint8_t> stored = [&] {
    const std::string text = vorn_test::ReadFile(root_.device(std::string("/etc/vorn/certs/") + kDevice + ".public"));
    return std::vector<uint8_t>(text.begin(), text.end());
  }();
  EXPECT_EQ(Execute("factory.pubkey").reply, "OK " + Base64(stored));

  // The device record, master-signed, is the certificate; the attestation takes it.
  ComPublicKey* cert = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(kDevice, 0, &cert), 1);
  ComPublicKey_SetVersion(cert, 3);
  cert->keyType = ComKey_KeyType_Device;
  master.Sign(cert);
  std::vector<uint8_t> blob(ComKey_FileMax);
  size_t length = blob.size();
  ASSERT_GT(ComPublicKey_ToBytes(cert, blob.data(), &length), 0);
  ComPublicKey_DisposePtr(&cert);
  blob.resize(length);
  OwnerTrust_Attest_Initialize();  // no certificate yet: the key is loaded
  EXPECT_EQ(OwnerTrust_Attest_IsValid(), 0);
  EXPECT_EQ(Execute(("factory.cert " + Base64(blob)).c_str()).reply, "OK");
  EXPECT_EQ(OwnerTrust_Attest_IsValid(), 1);
  const uint8_t* bytes = nullptr;
  int32_t certLength = 0;
  ASSERT_EQ(OwnerTrust_Attest_GetCertBytes(&bytes, &certLength), 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + certLength), blob);
  OwnerTrust_Attest_Dispose();
}

TEST_F(FactoryConsoleTest, AWrittenVerifierProvesThePasscodeLoopWithThePythonClient)
{
  using enroll_test::Hex;
  using enroll_test::Peer;
  using enroll_test::ToHex;
  vorn_test::OwnershipRecord record;
  ASSERT_EQ(ComID_Parse("a3d1e733-0000-0000-0000-0000000000c1", &g_VornCore.deviceId), 1);
  const std::vector<uint8_t> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  auto keys = Peer("derive-code", {{"code", "7K4M9QXR2WHT6BNC"}, {"salt", ToHex(salt)}, {"iterations", "12000"}});
  std::vector<uint8_t> payload = {1, uint8_t(salt.size()), 0xE0, 0x2E, 0, 0};  // 12000, little-endian
  for (const char* field : {"w0", "L"}) {
    const auto bytes = Hex(keys[field]);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  payload.insert(payload.end(), salt.begin(), salt.end());
  const std::string verifier = "factory.verifier " + Base64(payload);
  ASSERT_EQ(Execute(verifier.c_str()).reply, "OK");
  struct stat st {};
  ASSERT_EQ(stat(root_.device(OwnerTrust_Passcode_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Execute(verifier.c_str()).reply, "ERR -3");  // provisioned once
  EXPECT_EQ(log_.count("already provisioned"), 1);

  const std::string context = Peer("session-context", {{"device", ComID_ToShortString(&g_VornCore.deviceId)},
                                                       {"salt", ToHex(salt)},
                                                       {"iterations", "12000"}})["context"];
  // The handshake: X answered with Y and cB, then cA completes it (plain OK) or fails it.
  for (const bool correct : {true, false}) {
    SCOPED_TRACE(correct ? "correct confirmation" : "flipped confirmation");
    ASSERT_EQ(Execute("factory.pake.begin").reply, "OK");
    std::vector<uint8_t> x(32);
    ASSERT_EQ(MatterCrypto_P256_RandomScalar(x.data()), 0);
    const std::string X = Peer("prover-share", {{"w0", keys["w0"]}, {"x", ToHex(x)}})["X"];
    const Result answer = Execute(("factory.pake.step " + Base64(Hex(X))).c_str());
    ASSERT_EQ(answer.code, 0);
    ASSERT_EQ(answer.reply.rfind("OK ", 0), 0u) << answer.reply;
    std::vector<uint8_t> yc(128);
    const std::string text = answer.reply.substr(3);
    yc.resize(size_t(base64_decode_s(text.c_str(), int(text.size()), yc.data(), int(yc.size()))));
    ASSERT_EQ(yc.size(), 97u);
    auto finish = Peer("prover-finish", {{"context", context},
                                         {"w0", keys["w0"]},
                                         {"w1", keys["w1"]},
                                         {"x", ToHex(x)},
                                         {"Y", ToHex(yc.data(), 65)},
                                         {"cB", ToHex(yc.data() + 65, 32)}});
    EXPECT_EQ(finish["cb_ok"], "01");  // the device derived the same keys
    std::vector<uint8_t> cA = Hex(finish["cA"]);
    if (!correct) cA[5] ^= 0x40;
    EXPECT_EQ(Execute(("factory.pake.step " + Base64(cA)).c_str()).reply, correct ? "OK" : "ERR -5");
    // The handshake ended either way.
    EXPECT_EQ(Execute(("factory.pake.step " + Base64(cA)).c_str()).reply, "ERR -5");
  }

  // The wipe removes the verifier: no handshake begins any more.
  EXPECT_EQ(Execute("factory.wipe").reply, "OK");
  EXPECT_EQ(Execute("factory.pake.begin").reply, "ERR -5");
  EXPECT_EQ(Execute(verifier.c_str()).reply, "OK");
}

TEST_F(FactoryConsoleTest, ReplyBuffersHoldOnlyTheNewLine)
{
  std::vector<char> reply(kReply, 'x');
  ASSERT_EQ(OwnerTrust_Factory_Execute("help", reply.data(), reply.size()), 0);
  ASSERT_EQ(OwnerTrust_Factory_Execute("factory.nothing", reply.data(), reply.size()), -2);
  EXPECT_STREQ(reply.data(), "ERR -2");
  EXPECT_TRUE(std::all_of(reply.begin() + 6, reply.end(), [](char c) { return c == 0; }));
  const std::string verifier = "factory.verifier " + Base64(VerifierPayload(16, 16));
  ASSERT_EQ(OwnerTrust_Factory_Execute(verifier.c_str(), reply.data(), reply.size()), -5);
  EXPECT_TRUE(std::all_of(reply.begin() + 6, reply.end(), [](char c) { return c == 0; }));

  // A short buffer gets the line cut; none at all still gives the code.
  char small[4];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(OwnerTrust_Factory_Execute("factory.audit", small, sizeof small), 0);
  EXPECT_STREQ(small, "OK ");
  EXPECT_EQ(OwnerTrust_Factory_Execute("factory.audit", small, 0), 0);
  EXPECT_STREQ(small, "OK ");
  EXPECT_EQ(OwnerTrust_Factory_Execute("factory.zzz", nullptr, 100), -2);
}

}  // namespace
