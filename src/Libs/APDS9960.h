// APDS9960: the colour, ambient-light, proximity and gesture sensor on the bit-banged I2C
// master (register numbers of the chip's data sheet).
//
// The sensor keeps a copy of the chip's configuration registers; changing a field writes
// the whole register. Its register accesses are off at creation and nothing in the program
// turns them on: while off, writes send nothing and reads fill nothing (so APDS9960_Begin
// reads no ID and fails). APDS9960_BusWrite and APDS9960_BusRead are the accesses over the
// I2C master, for whoever binds the sensor.
#pragma once

#include <cstdint>

#include "Libs/I2C.h"

inline constexpr uint8_t APDS9960_ADDRESS = 0x72;  // 0x39 as an address byte
inline constexpr uint8_t APDS9960_CHIP_ID = 0xAB;
inline constexpr uint32_t APDS9960_GESTURE_WAIT_MS = 30;
inline constexpr uint64_t APDS9960_GESTURE_TIMEOUT_MS = 300;
inline constexpr int APDS9960_GESTURE_THRESHOLD = 14;

// Registers.
enum APDS9960_Register : uint8_t {
  APDS9960_ENABLE = 0x80,
  APDS9960_ATIME = 0x81,
  APDS9960_AILTL = 0x84,
  APDS9960_AILTH = 0x85,
  APDS9960_AIHTL = 0x86,
  APDS9960_AIHTH = 0x87,
  APDS9960_PILT = 0x89,
  APDS9960_PIHT = 0x8B,
  APDS9960_PERS = 0x8C,
  APDS9960_CONFIG1 = 0x8D,
  APDS9960_PPULSE = 0x8E,
  APDS9960_CONTROL = 0x8F,
  APDS9960_CONFIG2 = 0x90,
  APDS9960_ID = 0x92,
  APDS9960_STATUS = 0x93,
  APDS9960_CDATAL = 0x94,
  APDS9960_RDATAL = 0x96,
  APDS9960_GDATAL = 0x98,
  APDS9960_BDATAL = 0x9A,
  APDS9960_PDATA = 0x9C,
  APDS9960_CONFIG3 = 0x9F,
  APDS9960_GPENTH = 0xA0,
  APDS9960_GCONF1 = 0xA2,
  APDS9960_GCONF2 = 0xA3,
  APDS9960_GOFFSET_U = 0xA4,
  APDS9960_GOFFSET_D = 0xA5,
  APDS9960_GPULSE = 0xA6,
  APDS9960_GOFFSET_L = 0xA7,
  APDS9960_GOFFSET_R = 0xA9,
  APDS9960_GCONF3 = 0xAA,
  APDS9960_GCONF4 = 0xAB,
  APDS9960_GFLVL = 0xAE,
  APDS9960_GSTATUS = 0xAF,
  APDS9960_AICLEAR = 0xE7,
  APDS9960_GFIFO_U = 0xFC,
};

// Bits of the enable register.
enum APDS9960_EnableBit : uint8_t {
  APDS9960_PON = 0x01,
  APDS9960_AEN = 0x02,
  APDS9960_PEN = 0x04,
  APDS9960_AIEN = 0x10,
  APDS9960_PIEN = 0x20,
  APDS9960_GEN = 0x40,
};

enum APDS9960_Gesture : int {
  APDS9960_NONE = 0,
  APDS9960_UP = 1,
  APDS9960_DOWN = 2,
  APDS9960_LEFT = 3,
  APDS9960_RIGHT = 4,
};

// (bus, address byte, register, data, length) the I2C result.
using APDS9960_WriteFn = int (*)(I2C* bus, uint8_t address, uint8_t reg, const uint8_t* data, int length);
using APDS9960_ReadFn = int (*)(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, int length);

struct APDS9960 {
  I2C* bus;
  APDS9960_WriteFn write;  // off (null) at creation
  APDS9960_ReadFn read;    // off (null) at creation
  uint8_t address;
  uint8_t upCount, downCount, leftCount, rightCount, gestureCount;
  // The cached configuration registers.
  uint8_t enable, pers, config1, config2, config3, ppulse, control, status;
  uint8_t gconf1, gconf2, gconf3, gconf4, gpulse, gstatus;
};

// Register access over the I2C master with a one-byte register address.
int APDS9960_BusWrite(I2C* bus, uint8_t address, uint8_t reg, const uint8_t* data, int length);
int APDS9960_BusRead(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, int length);

void APDS9960_Initialize(APDS9960* sensor, uint8_t address);
// 1 when the ID register does not read 0xAB; else configures the chip (engines and
// interrupts off, power cycled, gesture defaults) and returns 0.
int APDS9960_Begin(APDS9960* sensor, uint16_t integrationTimeMS, uint8_t gain);
void APDS9960_setADCIntegrationTime(APDS9960* sensor, uint16_t ms);
float APDS9960_getADCIntegrationTime(APDS9960* sensor);
void APDS9960_setADCGain(APDS9960* sensor, uint8_t gain);
uint8_t APDS9960_getADCGain(APDS9960* sensor);
void APDS9960_setProxGain(APDS9960* sensor, uint8_t gain);
uint8_t APDS9960_getProxGain(APDS9960* sensor);
void APDS9960_setLED(APDS9960* sensor, uint8_t drive, uint8_t boost);
void APDS9960_setProxPulse(APDS9960* sensor, uint8_t length, uint8_t pulses);
void APDS9960_enable(APDS9960* sensor, uint8_t on);
void APDS9960_enableProximity(APDS9960* sensor, uint8_t on);
void APDS9960_enableGesture(APDS9960* sensor, uint8_t on);
void APDS9960_enableColor(APDS9960* sensor, uint8_t on);
void APDS9960_enableProximityInterrupt(APDS9960* sensor);
void APDS9960_disableProximityInterrupt(APDS9960* sensor);
void APDS9960_enableColorInterrupt(APDS9960* sensor);
void APDS9960_disableColorInterrupt(APDS9960* sensor);
void APDS9960_setProximityInterruptThreshold(APDS9960* sensor, uint8_t low, uint8_t high, uint8_t persistence);
void APDS9960_setIntLimits(APDS9960* sensor, uint16_t low, uint16_t high);
void APDS9960_setGestureDimensions(APDS9960* sensor, uint8_t dimensions);
void APDS9960_setGestureFIFOThreshold(APDS9960* sensor, uint8_t threshold);
void APDS9960_setGestureGain(APDS9960* sensor, uint8_t gain);
void APDS9960_setGestureProximityThreshold(APDS9960* sensor, uint8_t threshold);
void APDS9960_setGestureOffset(APDS9960* sensor, uint8_t up, uint8_t down, uint8_t left, uint8_t right);
uint8_t APDS9960_readProximity(APDS9960* sensor);
void APDS9960_getColorData(APDS9960* sensor, uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* c);
uint8_t APDS9960_colorDataReady(APDS9960* sensor);
uint8_t APDS9960_getProximityInterrupt(APDS9960* sensor);
uint8_t APDS9960_gestureValid(APDS9960* sensor);
void APDS9960_clearInterrupt(APDS9960* sensor);
// McCamy's formula; results outside 0..65535 are saturated and an undefined one (no light)
// gives 0.
uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b);
uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b);
// APDS9960_Gesture.
int APDS9960_readGesture(APDS9960* sensor);
void APDS9960_resetCounts(APDS9960* sensor);
// Busy-waits on the monotonic clock for (high << 32 | low) ms.
void APDS9960_Delay(uint32_t high, uint32_t low);
// Register access: the count transferred (0 while the accesses are off).
int APDS9960_read(APDS9960* sensor, uint8_t reg, uint8_t* buffer, int length);
uint8_t APDS9960_read8(APDS9960* sensor, uint8_t reg);
// The two bytes in the order they arrive, the first the more significant.
uint16_t APDS9960_read16(APDS9960* sensor, uint8_t reg);
// Low byte first.
uint16_t APDS9960_read16R(APDS9960* sensor, uint8_t reg);
uint32_t APDS9960_read32(APDS9960* sensor, uint8_t reg);
void APDS9960_write(APDS9960* sensor, uint8_t reg, const uint8_t* data, int length);
void APDS9960_write8(APDS9960* sensor, uint8_t reg, uint8_t value);
