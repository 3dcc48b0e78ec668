// Device certificates from untrusted bytes, as the provisioning console hands them to the
// attestation and as the start-up self-check reads them from flash. The master key's private
// half is dropped after set-up, so nothing here can be genuine: every input is refused
// before anything is written, and a file of those bytes fails the self-check.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/Platform.h"
#include "ScratchFolder.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000e5";

void Require(bool condition)
{
  if (!condition) std::abort();
}

void SaveKeyPair(const char* id, const char* publicPath)
{
  ComPrivateKey priv{};
  ComPublicKey pub{};
  Require(ComPrivateKey_Initialize(&priv, nullptr, 0) == 0);
  Require(ComPrivateKey_Generate(&priv, ComKey_Size_1024, id, ComKey_KeyType_Device) == 0);
  Require(ComPublicKey_Initialize(&pub, nullptr, 0) == 0);
  Require(ComPrivateKey_ExportPublicKey(&priv, &pub) == 0);
  Require(ComPublicKey_SaveToFile(&pub, publicPath) == 0);
  if (!publicPath) Require(ComPrivateKey_Save(&priv) == 0);
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
}

void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_support::EnterScratchFolder();
  const std::string root = std::filesystem::current_path() / "root";
  std::filesystem::create_directories(root + "/etc");
  setenv("VORN_ROOT", root.c_str(), 1);
  Require(ComKey_CreateKeyStore() == 0);
  uuid device, master;
  uuid_Parse(&device, kDevice);
  Require(ComID_Unpack(device.bytes, &g_VornCore.deviceId) == 1);
  uuid_Generate(&master);
  SaveKeyPair(master.text, ComPublicKey_DefaultMasterKeyPath);
  ComPublicKey_SetMasterKeyPath(nullptr);
  SaveKeyPair(kDevice, nullptr);
  OwnerTrust_Attest_Initialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Once();
  const std::string cert = Platform_Path(ComPublicKey_GetPath(kDevice));
  std::filesystem::remove(cert);
  Require(OwnerTrust_Attest_StoreCert(data, static_cast<int32_t>(size)) != 0);
  Require(!std::filesystem::exists(cert));

  fuzz_support::PutFile(cert.c_str(), data, size);
  ComPublicKey key{};
  ComPublicKey_Initialize(&key, nullptr, 0);
  OwnerTrust_Attest_LoadCert(&key);
  ComPublicKey_Dispose(&key);
  Require(OwnerTrust_Attest_Initialize() != 0 && !OwnerTrust_Attest_IsValid());
  std::filesystem::remove(cert);
  return 0;
}
