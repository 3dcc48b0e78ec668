#include "Libs/Hardware/VeltrumBootloaderClient.h"

#include "Libs/VLog/VLog.h"

namespace {
constexpr const char* kTag = "VeltrumBootloaderClient";
}  // namespace

const char* const VeltrumBootloaderClient_State_Str[19] = {
    "Idle",
    "GetLatest",
    "GettingLatest",
    "Starting",
    "DownloadFirmware",
    "DownloadingFirmware",
    "Parse",
    "Erase",
    "Erasing",
    "InitProgram",
    "Program",
    "Programing",
    "Verify",
    "Veryfing",
    "Restart",
    "Restarting",
    "ERROR",
    "ERRORWAIT",
    "SPRCHALT",
};

const char* VeltrumBootloaderClient_StateText(int state)
{
  return state >= 0 && state < 19 ? VeltrumBootloaderClient_State_Str[state] : "?";
}

int VeltrumBootloaderClient_IsUpdating(const VeltrumBootloaderClient* client)
{
  return client && client->state >= VBC_ERASE && client->state <= VBC_RESTARTING ? 1 : 0;
}

void VeltrumBootloaderClient_HoldUpdates(VeltrumBootloaderClient* client, int hold)
{
  if (client) client->hold = hold ? 1 : 0;
}

int VeltrumBootloaderClient_EraseApp(VeltrumBootloaderClient* client)
{
  if (!client) return -1;
  if (!client->enabled) return -2;
  if (client->state != VBC_IDLE && client->state != VBC_ERRORWAIT) {
    VLOG(VLOG_LEVEL_WRN, kTag, "VeltrumBootloaderClient_EraseApp: busy (state=%s)",
         VeltrumBootloaderClient_StateText(client->state));
    return -3;
  }
  VLOG(VLOG_LEVEL_WRN, kTag,
       "VeltrumBootloaderClient_EraseApp: erasing the MCU application, the MCU will stay in its bootloader");
  client->eraseOnly = 1;
  client->state = VBC_ERASE;
  return 0;
}
