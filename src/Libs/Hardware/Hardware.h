// Hardware: the I/O board link as far as the factory reset uses it: whether the board's
// MCU is online, what it reported about itself, its firmware updater, and the EEPROM
// reset flow.
//
// This is the least of the record: the board link itself (serial port, message stack,
// channels, settings) does not exist yet, so the fields below are set by their owner (the
// tests script them) instead of by messages from the board.
#pragma once

#include <cstdint>

struct VeltrumBootloaderClient;

constexpr int HARDWARE_MODEL_NAME_MAX = 32;
constexpr int HARDWARE_RELEASE_MAX = 16;

// What the MCU reported about itself.
struct VeltrumBootloader_HWInfo {
  uint8_t mode;                                 // 0 none reported yet, 1 bootloader, 2 application
  uint8_t modelId;                              // the number after "v" in firmware file names
  char modelName[HARDWARE_MODEL_NAME_MAX + 1];  // board model name; empty when not reported
  uint8_t hardwareVersion;
  uint8_t hardwareBeta;      // beta hardware: the "beta" firmware channel
  uint32_t firmwareVersion;  // version the MCU runs
  int32_t firmwareTarget;
  uint32_t latestVersion;
  char release[HARDWARE_RELEASE_MAX + 1];
};

// EEPROM reset states, index into Hardware_EraseState_Str.
enum Hardware_EraseState : int {
  HARDWARE_ERASE_IDLE = 0,
  HARDWARE_ERASE_SENT = 1,
  HARDWARE_ERASE_REBOOTING = 2,
  HARDWARE_ERASE_SYNCING = 3,
  HARDWARE_ERASE_DONE = 4,
  HARDWARE_ERASE_FAILED = 5,
};
// EEPROM reset errors, index into Hardware_EraseError_Str.
enum Hardware_EraseError : int {
  HARDWARE_ERASE_ERROR_NONE = 0,
  HARDWARE_ERASE_ERROR_OFFLINE = 1,
  HARDWARE_ERASE_ERROR_UPDATING = 2,
  HARDWARE_ERASE_ERROR_QUEUE = 3,
  HARDWARE_ERASE_ERROR_NO_RESTART = 4,
  HARDWARE_ERASE_ERROR_NOT_BACK = 5,
  HARDWARE_ERASE_ERROR_NO_RESYNC = 6,
};
extern const char* const Hardware_EraseState_Str[6];
extern const char* const Hardware_EraseError_Str[7];

struct Hardware {
  uint8_t mcuOnline;     // 1 while the MCU is heard from
  int resetState;        // Hardware_EraseState
  int resetError;        // Hardware_EraseError
  uint8_t resyncWanted;  // re-sync the board's configuration after the reset
  VeltrumBootloader_HWInfo mcuInfo;
  VeltrumBootloaderClient* updater;  // the firmware updater, or none
};

// The record the hardware service created, or none.
extern Hardware* g_Hardware;

// Starts the board's EEPROM reset without a re-sync afterwards: 0 started (state "Sent")
// or already running (logged); -1 a firmware update is running (state "Failed", error 2);
// -2 the MCU is offline (state "Failed", error 1).
int Hardware_ResetNoSync(Hardware* hardware);
// The state's or error's text; "?" out of range.
const char* Hardware_EraseStateText(int state);
const char* Hardware_EraseErrorText(int error);
