// The core record, start-up, main-loop iteration, restart deadline and central data.
#include "core/VornCore.h"

#include <cstring>

#include "Libs/uuid.h"

VornCore g_VornCore{};

const char* g_VornCore_DefaultRouterHost = "router.vorn.local";
uint32_t g_VornCore_DNSServer = 0x01010101;  // 1.1.1.1

namespace {

// Device id: the device-type prefix, the configuration's index (0 here) and the MAC, or
// the device-type UUID's last six bytes without one.
void BuildDeviceId(const uint8_t* mac)
{
  uuid type{};
  uuid_Parse(&type, ComID_DeviceTypeUUID);
  ComID_Clear(&g_VornCore.deviceId);
  std::memcpy(g_VornCore.deviceId.typePrefix, type.bytes, sizeof g_VornCore.deviceId.typePrefix);
  std::memcpy(g_VornCore.deviceId.mac, mac ? mac : type.bytes + UUID_SIZE - ComID_MacSize, ComID_MacSize);
}

} // namespace

void VornCore_ResetRecord(const uint8_t* mac)
{
  if (g_VornCore.config)
    json_decref(g_VornCore.config);
  g_VornCore = VornCore{};
  BuildDeviceId(mac);
  ComValue_Clear(&g_VornCore.networkId);
}

void VornCore_DoNothing() {}
char VornCore_DoNothingChar() { return 0; }
int VornCore_DoNothingInt() { return 0; }
