#include "Libs/OwnerTrust/OwnerTrust_Attest.h"

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "core/VornCore.h"

namespace {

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
