// HardwareService: the service "Hardware" of the I/O board. Its start opens the board's
// serial line "/dev/ttyUSB4" (a setting), builds the framed link on it, opens the EEPROM
// image "hardware.dat" (32768 bytes of 64-byte blocks), mounts the hardware file system on
// it (formatting an empty or damaged image), creates g_Hardware and the board master, which
// runs the board and the display. Its stop takes all of it down again (the "IO" device goes
// first, its file kept); a later start sets it up anew.
#pragma once

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Serial.h"
#include "Libs/wCom/wComLink.h"

struct HardwareMaster;

#include <cstdint>

struct Service;

inline constexpr const char* HardwareService_UUID = "0efaeefa-135f-487b-aea1-4067078e4d5f";
inline constexpr const char* HardwareService_NAME = "Hardware";
inline constexpr const char* HardwareService_ICON = "5807222";
inline constexpr uint32_t HardwareService_BAUD = 115200;
inline constexpr const char* HardwareService_IMAGE = "hardware.dat";
inline constexpr uint32_t HardwareService_IMAGE_SIZE = 32768;

struct HardwareService {
  Service* service;  // set by Services_Register
  Serial serial;     // the board's serial port
  wComLink link;
  FileEEPROM eeprom;  // "hardware.dat"
  HardwareMaster* master;
  HardwareMemory memory;
  HWFS fs;
  uint8_t running;
};

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed (logged).
int HardwareService_Initialize();
// The start and stop callbacks: 0, -1 without a service record.
int HardwareService_Start(void* context);
int HardwareService_Stop(void* context);
// Stops the service, unregisters it and frees the record.
void HardwareService_Dispose();
