#include "Libs/OwnerTrust/OwnerTrust_Attest.h"

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

namespace {
constexpr char kTag[] = "OwnerTrust";

ComPrivateKey* s_deviceKey = nullptr;

}  // namespace

int OwnerTrust_Attest_Initialize() { return 0; }

void OwnerTrust_Attest_Dispose() { ComPrivateKey_DisposePtr(&s_deviceKey); }

int OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uint8_t* id)
{
  if (!key && !id) return -1;
  if (key) {
    *key = nullptr;
    if (!s_deviceKey) {
      const char* text = ComID_ToString(&g_VornCore.deviceId);
      if (ComPrivateKey_InitializePtr(text, ComKey_KeyType_Device, &s_deviceKey) != 1)
        ComPrivateKey_DisposePtr(&s_deviceKey);
    }
    *key = s_deviceKey ? ComPrivateKey_SoftUnlock(s_deviceKey) : nullptr;
    if (!*key) return -7;
  }
  if (id) ComID_Pack(&g_VornCore.deviceId, id);
  return 0;
}

int OwnerTrust_Attest_GetDevicePublicKey(uint8_t* out, int* capacity)
{
  if (!out || !capacity || *capacity <= 0) return -1;
  VLOG(VLOG_LEVEL_ERR, kTag, "factory.pubkey: device public key unavailable (%i)", -7);
  return -7;
}

int OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int length)
{
  if (!bytes || length < 1 || length > 1024) return -1;
  return -7;
}
