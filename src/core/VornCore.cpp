// The core record and the operations on it that need nothing above the base library.
#include "core/VornCore.h"

#include "Libs/DateTimeMS.h"

VornCore g_VornCore{};

void VornCore_ResetRecord(const uint8_t* mac)
{
  if (g_VornCore.config) json_decref(g_VornCore.config);
  g_VornCore = VornCore{};
  ComID_FromMac(&g_VornCore.deviceId, mac);
  ComValue_Clear(&g_VornCore.networkId);
  EventHooks_Initialize(&g_VornCore.events, &g_VornCore);
}

void VornCore_Reboot(uint64_t delay, int32_t reason)
{
  g_VornCore.restartDeadline = SystemMonotonicMS(nullptr) + delay;
  g_VornCore.restartReason = reason;
}

void g_VC_PlaceHolder_Function_VOID() {}
char VornCore_DoNothingChar() { return 0; }
int VornCore_DoNothingInt() { return 0; }
