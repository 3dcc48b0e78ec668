// Owner-transfer instructions from untrusted bytes: whatever parses serialises into a form
// that parses and serialises again into the same bytes, with a signed body of 146 + K bytes. The whole rotation then runs on a
// Verified device whose one owner's private key nobody here holds: every input is refused
// and the owner keeps its key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share_Transfer.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Platform.h"
#include "ScratchFolder.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000e1";
constexpr const char* kOwner = "0a000000-0000-4000-8000-0000000000e2";

void Require(bool condition)
{
  if (!condition) std::abort();
}

// A fresh 1024-bit key pair's public half in `pub`, format 3 with that type and mail.
void MakeKey(const char* id, uint8_t type, ComPrivateKey* priv, ComPublicKey* pub)
{
  Require(ComPrivateKey_Initialize(priv, nullptr, 0) == 0);
  Require(ComPrivateKey_Generate(priv, ComKey_Size_1024, id, type) == 0);
  Require(ComPublicKey_Initialize(pub, nullptr, 0) == 0);
  Require(ComPrivateKey_ExportPublicKey(priv, pub) == 0);
  ComPublicKey_SetVersion(pub, 3);
}

// A master key of the scratch root and one Verified owner, certified by it.
void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_support::EnterScratchFolder();
  const std::string root = std::filesystem::current_path() / "root";
  std::filesystem::create_directories(root + "/etc/vorn/certs");
  setenv("VORN_ROOT", root.c_str(), 1);
  g_SystemTimeMS_IsSet = 1;
  uuid device;
  uuid_Parse(&device, kDevice);
  Require(ComID_Unpack(device.bytes, &g_VornCore.deviceId) == 1);

  uuid masterId;
  uuid_Generate(&masterId);
  ComPrivateKey master{}, owner{};
  ComPublicKey masterPublic{}, ownerPublic{};
  MakeKey(masterId.text, ComKey_KeyType_Device, &master, &masterPublic);
  Require(ComPublicKey_SaveToFile(&masterPublic, ComPublicKey_DefaultMasterKeyPath) == 0);
  ComPublicKey_SetMasterKeyPath(nullptr);
  MakeKey(kOwner, ComKey_KeyType_Owner, &owner, &ownerPublic);
  ComPublicKey_SetMail(&ownerPublic, "owner@example.com");
  Require(ComPublicKey_Sign(&ownerPublic, 0, masterId.bytes, ComPrivateKey_SoftUnlock(&master)) == 0);
  Require(OwnerTrust_Initialize() >= 0);
  Require(OwnerTrust_AddOwner(&ownerPublic) == 0);
  Require(OwnerTrust_GetState() == OwnerTrust_State_VERIFIED);
  for (ComPublicKey* p : {&masterPublic, &ownerPublic})
    ComPublicKey_Dispose(p);
  for (ComPrivateKey* p : {&master, &owner})
    ComPrivateKey_Dispose(p);
}

std::vector<uint8_t> OwnerBlob()
{
  std::vector<uint8_t> out(OwnerTrust_KEY_BUFFER);
  Require(g_OwnerTrust.ownerCount == 1);
  const OwnerTrustOwner& o = g_OwnerTrust.owners[0];
  const uint8_t* blob = o.cert ? o.cert : o.key;
  const uint16_t length = o.cert ? o.certLength : o.keyLength;
  return std::vector<uint8_t>(blob, blob + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Once();
  static OwnerTransfer transfer;
  if (OwnerTrust_Share_ParseTransfer(data, size, &transfer) == 0) {
    static uint8_t once[OwnerTrust_Share_TRANSFER_FIXED + OwnerTrust_Share_TRANSFER_KEY_MAX];
    static uint8_t twice[sizeof once];
    static uint8_t body[OwnerTrust_Share_TRANSFER_BODY_FIXED + OwnerTrust_Share_TRANSFER_KEY_MAX];
    Require(OwnerTrust_Share_SerializeTransfer(&transfer, once, sizeof once) == static_cast<int>(size));
    Require(OwnerTrust_Share_ParseTransfer(once, size, &transfer) == 0);
    Require(OwnerTrust_Share_SerializeTransfer(&transfer, twice, sizeof twice) == static_cast<int>(size));
    Require(std::memcmp(once, twice, size) == 0);
    Require(OwnerTrust_Share_TransferSignBody(&transfer, body, sizeof body) ==
            static_cast<int>(OwnerTrust_Share_TRANSFER_BODY_FIXED + transfer.keyLength));
  }
  static const std::vector<uint8_t> before = OwnerBlob();
  Require(OwnerTrust_Share_Transfer(data, size) != 0);
  Require(OwnerBlob() == before && OwnerTrust_GetState() == OwnerTrust_State_VERIFIED);
  return 0;
}
