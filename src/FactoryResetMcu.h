// FactoryResetMcu: the microcontroller phase of the factory reset.
//
// The I/O board's MCU is told to reset its EEPROM file system; then, when the unit holds a
// ROM copy of the board's firmware, the MCU application is erased so that the board stays
// in its bootloader. Every failure only shortens the phase; it always ends by calling the
// finish callback once, at the latest when FACTORYRESET_MCU_CEILING_MS have passed.
// Messages use the tag "FactoryReset" at WRN.
#pragma once

#include <cstddef>
#include <cstdint>

struct Hardware;

constexpr uint64_t FACTORYRESET_MCU_CEILING_MS = 180000;
constexpr uint64_t FACTORYRESET_MCU_ERASE_MS = 30000;
constexpr size_t FACTORYRESET_ROM_PATH_SIZE = 512;

enum FactoryResetMcu_State : int {
  FACTORYRESET_MCU_IDLE = 0,
  FACTORYRESET_MCU_EEPROM = 1,    // EEPROM reset running
  FACTORYRESET_MCU_ERASE = 2,     // application erase running
  FACTORYRESET_MCU_HANDOVER = 3,  // finish due at the next work call
  FACTORYRESET_MCU_DONE = 4,
};

using FactoryResetMcu_FinishFn = void (*)();

struct FactoryResetMcu {
  int state;
  Hardware* hardware;               // the board to reset, or none
  FactoryResetMcu_FinishFn finish;  // called once when the phase is over, or none
  uint64_t ceiling;                 // start + FACTORYRESET_MCU_CEILING_MS (monotonic)
  uint64_t eraseDeadline;           // erase step start + FACTORYRESET_MCU_ERASE_MS
  uint8_t eraseWanted;              // a ROM firmware file was found
  uint8_t eraseSent;                // the bootloader client accepted the erase
  char romFile[FACTORYRESET_ROM_PATH_SIZE];
  uint32_t romBuild;
};

// Starts the phase; ignored (logged) while it is active. A phase that is done may run again.
void FactoryResetMcu_Start(Hardware* hardware, uint64_t now, FactoryResetMcu_FinishFn finish);
// Advances the phase; called on every turn of the controller's work.
void FactoryResetMcu_Work(uint64_t now);
// When FactoryResetMcu_Work next has something to do: now while a phase runs, else UINT64_MAX.
uint64_t FactoryResetMcu_NextDue(uint64_t now);
// 1 in the states 1 to 3, else 0.
int FactoryResetMcu_Active();
int FactoryResetMcu_GetState();
