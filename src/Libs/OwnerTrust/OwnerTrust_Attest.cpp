#include "Libs/OwnerTrust/OwnerTrust_Attest.h"

#include "Libs/Communication/ComID.h"
#include "core/VornCore.h"

int OwnerTrust_Attest_Initialize() { return 0; }

int OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uint8_t* id)
{
  if (!key && !id) return -1;
  if (key) return -7;
  ComID_Pack(&g_VornCore.deviceId, id);
  return 0;
}
