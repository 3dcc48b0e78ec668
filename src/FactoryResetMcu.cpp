#include "FactoryResetMcu.h"

#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/McuInstall.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "Libs/VLog/VLog.h"

#include <cstring>

namespace {

constexpr const char* kTag = "FactoryReset";

FactoryResetMcu s_reset{};

void HandOver(const char* reason)
{
  VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: MCU phase over (%s), handing over to the storage/OS reset", reason);
  s_reset.state = FACTORYRESET_MCU_HANDOVER;
}

void AfterEeprom(uint64_t now)
{
  if (!s_reset.eraseWanted) {
    HandOver("application kept");
    return;
  }
  s_reset.state = FACTORYRESET_MCU_ERASE;
  s_reset.eraseDeadline = now + FACTORYRESET_MCU_ERASE_MS;
  s_reset.eraseSent = 0;
}

void LookUpRomFile(const Hardware* hardware)
{
  const VeltrumBootloader_HWInfo& info = hardware->mcuInfo;
  const char* channel = info.hardwareBeta ? "beta" : "production";
  if (info.modelName[0] != '\0' &&
      McuInstall_FindRomFile(info.modelName, info.modelId, info.hardwareBeta, s_reset.romFile, sizeof s_reset.romFile,
                             &s_reset.romBuild) == 0) {
    s_reset.eraseWanted = 1;
    return;
  }
  VLOG(VLOG_LEVEL_WRN, kTag,
       "Factory reset: no ROM firmware for %s v%u (%s) on this unit, the MCU application is kept (EEPROM reset only)",
       info.modelName[0] != '\0' ? info.modelName : "?", static_cast<unsigned>(info.modelId), channel);
}

void WorkErase(uint64_t now)
{
  Hardware* hardware = s_reset.hardware;
  VeltrumBootloaderClient* client = hardware->updater;
  if (hardware->mcuInfo.mode == 1 && s_reset.eraseSent) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: MCU application erased, the MCU is in its bootloader");
    HandOver("done");
    return;
  }
  if (!s_reset.eraseSent && client && (client->state == VBC_IDLE || client->state == VBC_ERRORWAIT)) {
    const int rc = VeltrumBootloaderClient_EraseApp(client);
    if (rc == 0)
      s_reset.eraseSent = 1;
    else
      VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: EraseApp refused (%i)", rc);
  }
  if (now >= s_reset.eraseDeadline || now >= s_reset.ceiling) HandOver("no bootloader-mode heartbeat after Erase");
}

}  // namespace

int FactoryResetMcu_Active()
{
  return s_reset.state >= FACTORYRESET_MCU_EEPROM && s_reset.state <= FACTORYRESET_MCU_HANDOVER ? 1 : 0;
}

int FactoryResetMcu_GetState() { return s_reset.state; }

void FactoryResetMcu_Start(Hardware* hardware, uint64_t now, FactoryResetMcu_FinishFn finish)
{
  if (FactoryResetMcu_Active()) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: MCU phase already running (state %i), ignoring", s_reset.state);
    return;
  }
  std::memset(&s_reset, 0, sizeof s_reset);
  s_reset.hardware = hardware;
  s_reset.finish = finish;
  s_reset.ceiling = now + FACTORYRESET_MCU_CEILING_MS;
  if (!hardware) {
    HandOver("no hardware");
    return;
  }
  if (hardware->updater) {
    VeltrumBootloaderClient_HoldUpdates(hardware->updater, 1);
    LookUpRomFile(hardware);
  }
  if (!hardware->mcuOnline) {
    HandOver("MCU offline, nothing to reset");
    return;
  }
  if (VeltrumBootloaderClient_IsUpdating(hardware->updater)) {
    HandOver("firmware update in progress");
    return;
  }
  if (hardware->mcuInfo.mode == 1) {
    HandOver("MCU already in its bootloader");
    return;
  }
  const int rc = Hardware_ResetNoSync(hardware);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: EEPROM reset refused (%i, %s)", rc,
         Hardware_EraseErrorText(hardware->resetError));
    AfterEeprom(now);
    return;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: EEPROM reset requested, waiting for the MCU to format and reboot");
  s_reset.state = FACTORYRESET_MCU_EEPROM;
}

uint64_t FactoryResetMcu_NextDue(uint64_t now)
{
  switch (s_reset.state) {
    case FACTORYRESET_MCU_EEPROM:
    case FACTORYRESET_MCU_ERASE:
    case FACTORYRESET_MCU_HANDOVER: return now;
    default: return UINT64_MAX;
  }
}

void FactoryResetMcu_Work(uint64_t now)
{
  switch (s_reset.state) {
    case FACTORYRESET_MCU_EEPROM: {
      const Hardware* hardware = s_reset.hardware;
      if (hardware->resetState == HARDWARE_ERASE_DONE) {
        AfterEeprom(now);
      } else if (hardware->resetState == HARDWARE_ERASE_FAILED) {
        VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: EEPROM reset failed (%s), continuing",
             Hardware_EraseErrorText(hardware->resetError));
        AfterEeprom(now);
      } else if (now >= s_reset.ceiling) {
        HandOver("ceiling reached during the EEPROM reset");
      }
      break;
    }
    case FACTORYRESET_MCU_ERASE: WorkErase(now); break;
    case FACTORYRESET_MCU_HANDOVER:
      s_reset.state = FACTORYRESET_MCU_DONE;
      if (s_reset.finish) s_reset.finish();
      break;
    default: break;
  }
}
