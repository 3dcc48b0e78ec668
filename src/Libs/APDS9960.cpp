#include "Libs/APDS9960.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Libs/DateTimeMS.h"

namespace {

// A field of a cached register: mask at its place, value shifted in.
void SetField(uint8_t& reg, uint8_t mask, int shift, uint8_t value)
{
  reg = static_cast<uint8_t>((reg & ~mask) | ((value << shift) & mask));
}

void SetBit(uint8_t& reg, uint8_t bit, uint8_t on) { reg = static_cast<uint8_t>(on ? reg | bit : reg & ~bit); }

// Each transfer runs at the slow bus speed.
struct SlowBus {
  uint8_t saved = g_I2C_SpeedFast;
  SlowBus() { g_I2C_SpeedFast = 0; }
  ~SlowBus() { g_I2C_SpeedFast = saved; }
};

uint16_t Saturate16(float value)
{
  if (std::isnan(value)) return 0;
  return static_cast<uint16_t>(std::clamp(value, 0.0f, 65535.0f));
}

}  // namespace

int APDS9960_BusWrite(I2C* bus, uint8_t address, uint8_t reg, const uint8_t* data, int length)
{
  return I2C_WriteBuffer(bus, address, reg, 1, data, length);
}

int APDS9960_BusRead(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, int length)
{
  return I2C_ReadBuffer(bus, address, reg, 1, buffer, length);
}

void APDS9960_Initialize(APDS9960* sensor, uint8_t address)
{
  *sensor = {};
  sensor->address = address;
}

int APDS9960_Begin(APDS9960* sensor, uint16_t integrationTimeMS, uint8_t gain)
{
  if (APDS9960_read8(sensor, APDS9960_ID) != APDS9960_CHIP_ID) return 1;
  APDS9960_resetCounts(sensor);
  APDS9960_setADCIntegrationTime(sensor, integrationTimeMS);
  APDS9960_setADCGain(sensor, gain);
  APDS9960_enableGesture(sensor, 0);
  APDS9960_enableProximity(sensor, 0);
  APDS9960_enableColor(sensor, 0);
  APDS9960_disableColorInterrupt(sensor);
  APDS9960_disableProximityInterrupt(sensor);
  APDS9960_clearInterrupt(sensor);
  APDS9960_enable(sensor, 0);
  APDS9960_Delay(0, 10);
  APDS9960_enable(sensor, 1);
  APDS9960_Delay(0, 10);
  APDS9960_setGestureDimensions(sensor, 0);
  APDS9960_setGestureFIFOThreshold(sensor, 1);
  APDS9960_setGestureGain(sensor, 2);
  APDS9960_setGestureProximityThreshold(sensor, 50);
  APDS9960_setProxGain(sensor, 0);
  APDS9960_resetCounts(sensor);
  sensor->gpulse = 0xC9;  // 32 µs pulses, 10 of them
  APDS9960_write8(sensor, APDS9960_GPULSE, sensor->gpulse);
  return 0;
}

void APDS9960_setADCIntegrationTime(APDS9960* sensor, uint16_t ms)
{
  const float value = std::clamp(256.0f - ms / 2.78f, 0.0f, 255.0f);
  APDS9960_write8(sensor, APDS9960_ATIME, static_cast<uint8_t>(value));
}

float APDS9960_getADCIntegrationTime(APDS9960* sensor)
{
  return (256.0f - APDS9960_read8(sensor, APDS9960_ATIME)) * 2.78f;
}

void APDS9960_setADCGain(APDS9960* sensor, uint8_t gain)
{
  SetField(sensor->control, 0x03, 0, gain);
  APDS9960_write8(sensor, APDS9960_CONTROL, sensor->control);
}

uint8_t APDS9960_getADCGain(APDS9960* sensor) { return APDS9960_read8(sensor, APDS9960_CONTROL) & 0x03; }

void APDS9960_setProxGain(APDS9960* sensor, uint8_t gain)
{
  SetField(sensor->control, 0x0C, 2, gain);
  APDS9960_write8(sensor, APDS9960_CONTROL, sensor->control);
}

uint8_t APDS9960_getProxGain(APDS9960* sensor) { return (APDS9960_read8(sensor, APDS9960_CONTROL) >> 2) & 0x03; }

void APDS9960_setLED(APDS9960* sensor, uint8_t drive, uint8_t boost)
{
  SetField(sensor->control, 0xC0, 6, drive);
  SetField(sensor->config2, 0x30, 4, boost);
  APDS9960_write8(sensor, APDS9960_CONTROL, sensor->control);
  APDS9960_write8(sensor, APDS9960_CONFIG2, sensor->config2);
}

void APDS9960_setProxPulse(APDS9960* sensor, uint8_t length, uint8_t pulses)
{
  const uint8_t count = std::clamp<uint8_t>(pulses, 1, 64);
  SetField(sensor->ppulse, 0x3F, 0, static_cast<uint8_t>(count - 1));
  SetField(sensor->ppulse, 0xC0, 6, length);
  APDS9960_write8(sensor, APDS9960_PPULSE, sensor->ppulse);
}

void APDS9960_enable(APDS9960* sensor, uint8_t on)
{
  SetBit(sensor->enable, APDS9960_PON, on);
  APDS9960_write8(sensor, APDS9960_ENABLE, sensor->enable);
}

void APDS9960_enableProximity(APDS9960* sensor, uint8_t on)
{
  SetBit(sensor->enable, APDS9960_PEN, on);
  APDS9960_write8(sensor, APDS9960_ENABLE, sensor->enable);
}

void APDS9960_enableGesture(APDS9960* sensor, uint8_t on)
{
  if (!on) {
    SetBit(sensor->gconf4, 0x01, 0);  // gesture mode off
    APDS9960_write8(sensor, APDS9960_GCONF4, sensor->gconf4);
  }
  SetBit(sensor->enable, APDS9960_GEN, on);
  APDS9960_write8(sensor, APDS9960_ENABLE, sensor->enable);
  APDS9960_resetCounts(sensor);
}

void APDS9960_enableColor(APDS9960* sensor, uint8_t on)
{
  SetBit(sensor->enable, APDS9960_AEN, on);
  APDS9960_write8(sensor, APDS9960_ENABLE, sensor->enable);
}

void APDS9960_enableProximityInterrupt(APDS9960* sensor)
{
  SetBit(sensor->enable, APDS9960_PIEN, 1);
  APDS9960_write8(sensor, APDS9960_ENABLE, sensor->enable);
}

void APDS9960_disableProximityInterrupt(APDS9960* sensor)
{
  SetBit(sensor->enable, APDS9960_PIEN, 0);
  APDS9960_write8(sensor, APDS9960_ENABLE, sensor->enable);
}

void APDS9960_enableColorInterrupt(APDS9960* sensor)
{
  SetBit(sensor->enable, APDS9960_AIEN, 1);
  APDS9960_write8(sensor, APDS9960_ENABLE, sensor->enable);
}

void APDS9960_disableColorInterrupt(APDS9960* sensor)
{
  SetBit(sensor->enable, APDS9960_AIEN, 0);
  APDS9960_write8(sensor, APDS9960_ENABLE, sensor->enable);
}

void APDS9960_setProximityInterruptThreshold(APDS9960* sensor, uint8_t low, uint8_t high, uint8_t persistence)
{
  APDS9960_write8(sensor, APDS9960_PILT, low);
  APDS9960_write8(sensor, APDS9960_PIHT, high);
  SetField(sensor->pers, 0xF0, 4, std::min<uint8_t>(persistence, 7));
  APDS9960_write8(sensor, APDS9960_PERS, sensor->pers);
}

void APDS9960_setIntLimits(APDS9960* sensor, uint16_t low, uint16_t high)
{
  APDS9960_write8(sensor, APDS9960_AILTL, static_cast<uint8_t>(low & 0xFF));
  APDS9960_write8(sensor, APDS9960_AILTH, static_cast<uint8_t>(low >> 8));
  APDS9960_write8(sensor, APDS9960_AIHTL, static_cast<uint8_t>(high & 0xFF));
  APDS9960_write8(sensor, APDS9960_AIHTH, static_cast<uint8_t>(high >> 8));
}

void APDS9960_setGestureDimensions(APDS9960* sensor, uint8_t dimensions)
{
  SetField(sensor->gconf3, 0x03, 0, dimensions);
  APDS9960_write8(sensor, APDS9960_GCONF3, sensor->gconf3);
}

void APDS9960_setGestureFIFOThreshold(APDS9960* sensor, uint8_t threshold)
{
  SetField(sensor->gconf1, 0xC0, 6, threshold);
  APDS9960_write8(sensor, APDS9960_GCONF1, sensor->gconf1);
}

void APDS9960_setGestureGain(APDS9960* sensor, uint8_t gain)
{
  SetField(sensor->gconf2, 0x60, 5, gain);
  APDS9960_write8(sensor, APDS9960_GCONF2, sensor->gconf2);
}

void APDS9960_setGestureProximityThreshold(APDS9960* sensor, uint8_t threshold)
{
  APDS9960_write8(sensor, APDS9960_GPENTH, threshold);
}

void APDS9960_setGestureOffset(APDS9960* sensor, uint8_t up, uint8_t down, uint8_t left, uint8_t right)
{
  APDS9960_write8(sensor, APDS9960_GOFFSET_U, up);
  APDS9960_write8(sensor, APDS9960_GOFFSET_D, down);
  APDS9960_write8(sensor, APDS9960_GOFFSET_L, left);
  APDS9960_write8(sensor, APDS9960_GOFFSET_R, right);
}

uint8_t APDS9960_readProximity(APDS9960* sensor) { return APDS9960_read8(sensor, APDS9960_PDATA); }

void APDS9960_getColorData(APDS9960* sensor, uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* c)
{
  *c = APDS9960_read16R(sensor, APDS9960_CDATAL);
  *r = APDS9960_read16R(sensor, APDS9960_RDATAL);
  *g = APDS9960_read16R(sensor, APDS9960_GDATAL);
  *b = APDS9960_read16R(sensor, APDS9960_BDATAL);
}

uint8_t APDS9960_colorDataReady(APDS9960* sensor)
{
  sensor->status = APDS9960_read8(sensor, APDS9960_STATUS);
  return sensor->status & 0x01;
}

uint8_t APDS9960_getProximityInterrupt(APDS9960* sensor)
{
  sensor->status = APDS9960_read8(sensor, APDS9960_STATUS);
  return (sensor->status >> 5) & 0x01;
}

uint8_t APDS9960_gestureValid(APDS9960* sensor)
{
  sensor->gstatus = APDS9960_read8(sensor, APDS9960_GSTATUS);
  return sensor->gstatus & 0x01;
}

void APDS9960_clearInterrupt(APDS9960* sensor) { APDS9960_write(sensor, APDS9960_AICLEAR, nullptr, 0); }

uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b)
{
  const float x = -0.14282f * r + 1.54924f * g - 0.95641f * b;
  const float y = -0.32466f * r + 1.57837f * g - 0.73191f * b;
  const float z = -0.68202f * r + 0.77073f * g + 0.56332f * b;
  const float xc = x / (x + y + z);
  const float yc = y / (x + y + z);
  const float n = (xc - 0.3320f) / (0.1858f - yc);
  return Saturate16(449.0f * n * n * n + 3525.0f * n * n + 6823.3f * n + 5520.33f);
}

uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b)
{
  return Saturate16(-0.32466f * r + 1.57837f * g - 0.73191f * b);
}

int APDS9960_readGesture(APDS9960* sensor)
{
  uint64_t lastChange = 0;
  std::array<uint8_t, 256> fifo{};
  while (APDS9960_gestureValid(sensor)) {
    APDS9960_Delay(0, APDS9960_GESTURE_WAIT_MS);
    const uint8_t level = APDS9960_read8(sensor, APDS9960_GFLVL);
    APDS9960_read(sensor, APDS9960_GFIFO_U, fifo.data(), level);
    int upDown = fifo[0] - fifo[1];
    int leftRight = fifo[2] - fifo[3];
    if (std::abs(upDown) < APDS9960_GESTURE_THRESHOLD) upDown = 0;
    if (std::abs(leftRight) < APDS9960_GESTURE_THRESHOLD) leftRight = 0;
    int gesture = APDS9960_NONE;
    if (upDown < 0) {
      if (sensor->downCount)
        gesture = APDS9960_UP;
      else
        ++sensor->upCount;
    } else if (upDown > 0) {
      if (sensor->upCount)
        gesture = APDS9960_DOWN;
      else
        ++sensor->downCount;
    }
    if (leftRight < 0) {
      if (sensor->rightCount)
        gesture = APDS9960_LEFT;
      else
        ++sensor->leftCount;
    } else if (leftRight > 0) {
      if (sensor->leftCount)
        gesture = APDS9960_RIGHT;
      else
        ++sensor->rightCount;
    }
    const uint64_t now = SystemMonotonicMS(nullptr);
    if (upDown != 0 || leftRight != 0) lastChange = now;
    if (gesture != APDS9960_NONE || now - lastChange > APDS9960_GESTURE_TIMEOUT_MS) {
      APDS9960_resetCounts(sensor);
      return gesture;
    }
  }
  return APDS9960_NONE;
}

void APDS9960_resetCounts(APDS9960* sensor)
{
  sensor->upCount = sensor->downCount = sensor->leftCount = sensor->rightCount = sensor->gestureCount = 0;
}

void APDS9960_Delay(uint32_t high, uint32_t low)
{
  const uint64_t duration = static_cast<uint64_t>(high) << 32 | low;
  const uint64_t start = SystemMonotonicMS(nullptr);
  while (SystemMonotonicMS(nullptr) - start < duration) {}
}

int APDS9960_read(APDS9960* sensor, uint8_t reg, uint8_t* buffer, int length)
{
  if (!sensor->read) return 0;
  SlowBus slow;
  return sensor->read(sensor->bus, sensor->address, reg, buffer, length) == I2C_OK ? length : 0;
}

uint8_t APDS9960_read8(APDS9960* sensor, uint8_t reg)
{
  uint8_t value = 0;
  APDS9960_read(sensor, reg, &value, 1);
  return value;
}

uint16_t APDS9960_read16(APDS9960* sensor, uint8_t reg)
{
  std::array<uint8_t, 2> bytes{};
  APDS9960_read(sensor, reg, bytes.data(), 2);
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint16_t APDS9960_read16R(APDS9960* sensor, uint8_t reg)
{
  std::array<uint8_t, 2> bytes{};
  APDS9960_read(sensor, reg, bytes.data(), 2);
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t APDS9960_read32(APDS9960* sensor, uint8_t reg)
{
  std::array<uint8_t, 4> bytes{};
  APDS9960_read(sensor, reg, bytes.data(), 4);
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void APDS9960_write(APDS9960* sensor, uint8_t reg, const uint8_t* data, int length)
{
  if (!sensor->write) return;
  SlowBus slow;
  sensor->write(sensor->bus, sensor->address, reg, data, length);
}

void APDS9960_write8(APDS9960* sensor, uint8_t reg, uint8_t value) { APDS9960_write(sensor, reg, &value, 1); }
