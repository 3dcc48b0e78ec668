#include "Libs/OwnerTrust/OwnerTrust_Attest.h"

#include "Libs/Communication/ComID.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

namespace {
constexpr char kTag[] = "OwnerTrust";
}  // namespace

int OwnerTrust_Attest_Initialize() { return 0; }

int OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uint8_t* id)
{
  if (!key && !id) return -1;
  if (key) return -7;
  ComID_Pack(&g_VornCore.deviceId, id);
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
