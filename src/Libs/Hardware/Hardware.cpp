#include "Libs/Hardware/Hardware.h"

#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kTag = "Hardware";

void EraseFail(Hardware* hardware, int error)
{
  hardware->resetState = HARDWARE_ERASE_FAILED;
  hardware->resetError = error;
  VLOG(VLOG_LEVEL_ERR, kTag, "Hardware_Reset: EEPROM reset FAILED: %s", Hardware_EraseErrorText(error));
}

}  // namespace

const char* const Hardware_EraseState_Str[6] = {"Idle", "Sent", "Rebooting", "Syncing", "Done", "Failed"};
const char* const Hardware_EraseError_Str[7] = {
    "",
    "MCU offline",
    "Firmware update in progress",
    "Could not queue the erase request",
    "MCU did not restart: erase request lost, or MCU firmware too old",
    "MCU went down but did not come back",
    "MCU restarted but the re-sync did not finish",
};

Hardware* g_Hardware = nullptr;

const char* Hardware_EraseStateText(int state)
{
  return state >= 0 && state < 6 ? Hardware_EraseState_Str[state] : "?";
}

const char* Hardware_EraseErrorText(int error)
{
  return error >= 0 && error < 7 ? Hardware_EraseError_Str[error] : "?";
}

int Hardware_ResetNoSync(Hardware* hardware)
{
  if (hardware->resetState >= HARDWARE_ERASE_SENT && hardware->resetState <= HARDWARE_ERASE_SYNCING) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Hardware_Reset: EEPROM reset already in progress (%s)",
         Hardware_EraseStateText(hardware->resetState));
    return 0;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "Hardware_Reset: EEPROM reset requested");
  if (VeltrumBootloaderClient_IsUpdating(hardware->updater)) {
    EraseFail(hardware, HARDWARE_ERASE_ERROR_UPDATING);
    return -1;
  }
  if (!hardware->mcuOnline) {
    EraseFail(hardware, HARDWARE_ERASE_ERROR_OFFLINE);
    return -2;
  }
  hardware->resetState = HARDWARE_ERASE_SENT;
  hardware->resetError = HARDWARE_ERASE_ERROR_NONE;
  hardware->resyncWanted = 0;
  return 0;
}
