// VeltrumBootloaderClient: the I/O board MCU's firmware updater, as far as the factory
// reset uses it: its state, the hold on updates and the request to erase the MCU
// application. The update protocol itself does not exist yet; the state is set by its
// owner (the tests script it).
#pragma once

#include <cstdint>

enum VeltrumBootloaderClient_StateId : int {
  VBC_IDLE = 0,
  VBC_GET_LATEST = 1,
  VBC_GETTING_LATEST = 2,
  VBC_STARTING = 3,
  VBC_DOWNLOAD_FIRMWARE = 4,
  VBC_DOWNLOADING_FIRMWARE = 5,
  VBC_PARSE = 6,
  VBC_ERASE = 7,
  VBC_ERASING = 8,
  VBC_INIT_PROGRAM = 9,
  VBC_PROGRAM = 10,
  VBC_PROGRAMING = 11,
  VBC_VERIFY = 12,
  VBC_VERYFING = 13,
  VBC_RESTART = 14,
  VBC_RESTARTING = 15,
  VBC_ERROR = 16,
  VBC_ERRORWAIT = 17,
  VBC_SPRCHALT = 18,
};
extern const char* const VeltrumBootloaderClient_State_Str[19];

struct VeltrumBootloaderClient {
  int state;          // VeltrumBootloaderClient_StateId
  uint8_t enabled;    // 0: the client does nothing
  uint8_t hold;       // 1: updates are held
  uint8_t eraseOnly;  // the running erase leaves the MCU in its bootloader
};

// 1 while a firmware update runs (the states "Erase" to "Restarting"), else 0 (also none).
int VeltrumBootloaderClient_IsUpdating(const VeltrumBootloaderClient* client);
// 1 holds the client's firmware updates, 0 releases them; nothing without a client.
void VeltrumBootloaderClient_HoldUpdates(VeltrumBootloaderClient* client, int hold);
// Erases the MCU application (the MCU then stays in its bootloader): 0 accepted (state
// "Erase"), -1 no client, -2 disabled, -3 busy (not "Idle" or "ERRORWAIT", logged).
int VeltrumBootloaderClient_EraseApp(VeltrumBootloaderClient* client);
// The state's text; "?" out of range.
const char* VeltrumBootloaderClient_StateText(int state);
