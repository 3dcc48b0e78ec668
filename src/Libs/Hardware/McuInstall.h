// McuInstall: the first-boot install of the I/O board MCU's firmware. A newly produced
// controller's system image carries a marker file and a folder of ROM firmware files; when
// the marker exists the install waits for the MCU to report its model, erases the MCU
// application, programs the matching ROM firmware through the firmware updater and removes
// the marker once the MCU runs exactly that version. While it works it holds the updater's
// automatic updates. It also gives the updater its ROM lookup (the fallback when the download
// server cannot be reached); the factory reset uses its file search.
//
// ROM file names: "<model>_v<id>_<version>.ofw" (unlabelled) or
// "<model>_v<id>_<label>_<version>.ofw" with the label "beta" or "production"; model id 1 to
// 255, version not 0, the model part 1 to 63 characters, ending at the first "_v".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Settings.h"

constexpr const char* MCUINSTALL_ROM_FOLDER = Settings_DEFAULTS.mcuRomFolder;
constexpr const char* MCUINSTALL_MARKER = Settings_DEFAULTS.mcuInstallMarker;
constexpr size_t MCUINSTALL_MODEL_MAX = 63;  // longest model part of a file name
constexpr size_t MCUINSTALL_TEXT_SIZE = 256;
constexpr size_t MCUINSTALL_ROM_FILE_SIZE = 512;
constexpr uint64_t MCUINSTALL_MARKER_CHECK_MS = 60000;
constexpr uint64_t MCUINSTALL_MODEL_WAIT_MS = 300000;
constexpr uint64_t MCUINSTALL_ERASE_WAIT_MS = 30000;
constexpr uint64_t MCUINSTALL_PROGRAM_WAIT_MS = 900000;
constexpr uint64_t MCUINSTALL_BOOTLOADER_FRESH_MS = 10000;
constexpr int MCUINSTALL_MAX_ATTEMPTS = 3;

enum McuInstall_StateId : int {
  MCUINSTALL_WATCHING = 0,
  MCUINSTALL_WAITING_MODEL = 1,
  MCUINSTALL_ERASING = 2,
  MCUINSTALL_PROGRAMMING = 3,
  MCUINSTALL_DONE = 4,
};

struct Hardware;

struct McuInstall {
  char romFolder[MCUINSTALL_TEXT_SIZE];
  char marker[MCUINSTALL_TEXT_SIZE];
  Hardware* hardware;
  Hardware* given;  // the object named at start; none: g_Hardware, followed when it changes
  uint8_t bound;
  int state;  // McuInstall_StateId
  uint64_t markerCheckDue;
  uint64_t deadline;
  uint8_t gaveUp;
  int programAttempts;
  int eraseAttempts;
  uint8_t started;
  uint8_t seenBusy;
  uint64_t startTime;
  char romFile[MCUINSTALL_ROM_FILE_SIZE];
  uint32_t romVersion;
};

// Finds the ROM firmware file for a model name and model id in the ROM folder
// (g_Settings.mcuRomFolder): the wanted label ("beta" for beta hardware, else "production")
// beats no label, then the highest version wins. 0 with the device path "<folder>/<file>" in
// path (not written when path is none) and the version; -1 empty model name, -2 the folder
// cannot be read, -3 no file matches, -4 the path does not fit.
int McuInstall_FindRomFile(const char* modelName, uint32_t modelId, int beta, char* path, size_t pathSize,
                           uint32_t* version);
// The updater's ROM lookup: McuInstall_FindRomFile.
int McuInstall_RomLookup(void* user, const char* modelName, uint32_t modelId, int beta, char* path, size_t pathSize,
                         uint32_t* version);

// State 0, timers and "gave up" cleared; binds when a Hardware object with an updater is given.
// Without one (or with g_Hardware itself) the install follows g_Hardware: it binds to each new
// one and lets go of one that is disposed.
void McuInstall_Initialize(Hardware* hardware);
// One pass (now: monotonic ms); on every main-loop pass.
void McuInstall_Work(uint64_t now);
// When McuInstall_Work next has something to do: the next marker check while watching, now
// while an install runs, else UINT64_MAX (a board to bind is looked for at the caller's pace).
uint64_t McuInstall_NextDue(uint64_t now);
// The install record.
const McuInstall* McuInstall_Get();
