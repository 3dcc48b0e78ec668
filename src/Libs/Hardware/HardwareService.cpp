#include "Libs/Hardware/HardwareService.h"

#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"

#include <new>

namespace {

constexpr const char* kTag = "HardwareService";

HardwareService* s_HardwareService = nullptr;

// The image as the block store's memory: 0 when exactly the count moved.
int ImageRead(void* eeprom, uint32_t address, uint8_t* destination, uint32_t length)
{
  return FileEEPROM_Read(static_cast<FileEEPROM*>(eeprom), address, destination, length) == int(length) ? 0 : -1;
}
int ImageWrite(void* eeprom, uint32_t address, const uint8_t* source, uint32_t length)
{
  return FileEEPROM_Write(static_cast<FileEEPROM*>(eeprom), address, source, length) == int(length) ? 0 : -1;
}
void ImageSync(void* eeprom) { FileEEPROM_Flush(static_cast<FileEEPROM*>(eeprom)); }

constexpr ServiceModuleTable kTable{HardwareService_UUID,
                                    HardwareService_NAME,
                                    HardwareService_ICON,
                                    1,
                                    kTag,
                                    "Services_Register: Failed to initialize Service for Hardware. Errorocode: %i",
                                    HardwareService_Start,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    HardwareService_Stop,
                                    nullptr};

}  // namespace

int HardwareService_Initialize() { return ServiceModule_Create(&s_HardwareService, kTable); }

int HardwareService_Start(void* context)
{
  auto* record = static_cast<HardwareService*>(context);
  if (!record) return -1;
  if (record->running) return 0;
  // The board's road: the serial line carries the framed link, on which the board object
  // builds its network and transport.
  Serial_Initialize(&record->serial, g_Settings.hardwareSerialPath, HardwareService_BAUD, 'n', 8, 1);
  const Carrier carrier = Serial_Carrier(&record->serial);
  wComLink_Initialize(&record->link, &carrier);
  FileEEPROM_Initialize(&record->eeprom, HardwareService_IMAGE);
  HardwareMemory_Initialize(&record->memory, &record->eeprom, HardwareService_IMAGE_SIZE, ImageRead, ImageWrite);
  record->memory.sync = ImageSync;
  HWFS_Initialize(&record->fs, &record->memory);
  FileEEPROM_Flush(&record->eeprom);
  Hardware_InitializeGlobal(Hardware_ROLE_CONTROLLER, &record->link, &record->fs);
  HardwareMaster_InitializePtr(g_Hardware, &record->master);
  record->running = 1;
  return 0;
}

int HardwareService_Stop(void* context)
{
  auto* record = static_cast<HardwareService*>(context);
  if (!record) return -1;
  if (!record->running) return 0;
  // The master's task drives the board: it goes first. The board then destroys its "IO"
  // device (its file kept) before it unregisters the model the device points to.
  HardwareMaster_DisposePtr(&record->master);
  Hardware_DisposeGlobal();
  wComLink_Dispose(&record->link);
  Serial_Dispose(&record->serial);
  HWFS_Dispose(&record->fs);
  HardwareMemory_Dispose(&record->memory);
  FileEEPROM_Dispose(&record->eeprom);
  record->running = 0;
  return 0;
}

void HardwareService_Dispose() { ServiceModule_Destroy(&s_HardwareService, kTable); }
