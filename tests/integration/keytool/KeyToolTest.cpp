// The test master key tool: its master record is what the controller reads as the master
// key, and what it signs chains to that key.
#include "Libs/Communication/ComPublicKey.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kMasterId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kDeviceId = "a3d1e733-06cb-4741-8570-15393e262402";

int Tool(const std::string& args)
{
  const std::string command = vorn_test::BinaryPath("sim/vorn-keytool") + " " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(VornKeyTool, MasterRecordsAndSignaturesChainForTheController)
{
  vorn_test::TempRoot root;
  const std::string master = root.device(ComPublicKey_DefaultMasterKeyPath);
  std::system(("mkdir -p " + root.device("/etc/vorn")).c_str());
  ASSERT_EQ(Tool("master master.der " + master + " " + kMasterId + " test-root@localhost"), 0);
  struct stat st {};
  ASSERT_EQ(stat("master.der", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A device certificate: its own key's public record, signed by the tool.
  ComKey deviceKey{};
  ASSERT_EQ(ComKey_Initialize(&deviceKey), 0);
  ASSERT_EQ(ComKey_Generate(&deviceKey, ComKey_Size_1024), 0);
  uint8_t der[512];
  size_t length = 0;
  ASSERT_EQ(ComKey_ToBytes(&deviceKey, ComKey_Form_Public, der, sizeof der, &length), 0);
  ComPublicKey cert{};
  ASSERT_EQ(ComPublicKey_Initialize(&cert, nullptr, 0), 0);
  ASSERT_EQ(uuid_Parse(&cert.id, kDeviceId), 0);
  ASSERT_EQ(ComPublicKey_SetVersion(&cert, 3), 0);
  cert.keyType = ComKey_KeyType_Device;
  ASSERT_EQ(ComKey_InitializePtr(&cert.key), 0);
  ASSERT_EQ(ComKey_FromBytes(cert.key, der, length), 0);
  cert.keySize = ComKey_Size_1024;
  cert.keyLength = static_cast<uint16_t>(length);
  ASSERT_EQ(ComPublicKey_SaveToFile(&cert, "device.public"), 0);
  ComPublicKey_Dispose(&cert);
  ComKey_Dispose(&deviceKey);

  EXPECT_EQ(Tool("verify " + master + " device.public"), 2) << "not signed yet";
  ASSERT_EQ(Tool("sign master.der " + master + " device.public signed.public 1767225600000"), 0);
  EXPECT_EQ(Tool("verify " + master + " signed.public"), 0);
  EXPECT_EQ(Tool("verify " + master + " " + master), 2) << "self-signed is not master-signed";
  EXPECT_EQ(Tool("show signed.public"), 0);

  // The controller takes the master id's record from the master key file.
  ComPublicKey_SetMasterKeyPath(nullptr);
  ComPublicKey* root_ = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(kMasterId, 0, &root_), 1);
  EXPECT_STREQ(root_->mail, "test-root@localhost");
  ComPublicKey signedCert{};
  ASSERT_EQ(ComPublicKey_Initialize(&signedCert, nullptr, 0), 0);
  ASSERT_EQ(ComPublicKey_LoadFromFile(&signedCert, "signed.public"), 0);
  EXPECT_EQ(ComPublicKey_Verify(&signedCert, ComPublicKey_GetKey(root_)), 0);
  EXPECT_EQ(signedCert.isSelfSigned, 0);
  EXPECT_EQ(signedCert.time, 1767225600000u);
  ComPublicKey_Dispose(&signedCert);
  ComPublicKey_DisposePtr(&root_);
}
