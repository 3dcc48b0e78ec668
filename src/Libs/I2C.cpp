#include "Libs/I2C.h"

uint8_t g_I2C_SpeedFast = 1;

namespace {

// The unbound lines: one dummy level that every write sets and every read returns.
uint8_t s_dummyLevel = 1;
void DummySet(void*, uint8_t high) { s_dummyLevel = high; }
uint8_t DummyRead(void*) { return s_dummyLevel; }
void DummyNothing(void*) {}
constexpr I2C_Lines kUnbound{nullptr, DummySet, DummySet, DummyRead, DummyNothing, DummyNothing, DummyNothing};

I2C_Lines s_lines = kUnbound;

void Sda(uint8_t high) { s_lines.setSda(s_lines.user, high); }
void Scl(uint8_t high) { s_lines.setScl(s_lines.user, high); }
void Delay() { s_lines.delay(s_lines.user); }

void Start()
{
  Sda(1);
  Scl(1);
  Delay();
  Sda(0);
  Delay();
  Scl(0);
}

void Stop()
{
  Sda(0);
  Scl(1);
  Delay();
  Sda(1);
  Delay();
}

void Clock()
{
  Scl(1);
  Delay();
  Delay();
  Scl(0);
}

// Releases SDA and reads it: true when the slave holds it low (acknowledged), then clocks.
bool Acknowledged()
{
  Sda(1);
  if (s_lines.readSda(s_lines.user)) return false;
  Clock();
  return true;
}

// Eight bits, most significant first, each set on SDA and clocked; then SDA released.
void SendBits(uint8_t byte)
{
  for (int bit = 7; bit >= 0; --bit) {
    Sda((byte >> bit) & 1);
    Clock();
  }
  Sda(1);
}

bool SendByte(uint8_t byte)
{
  SendBits(byte);
  return Acknowledged();
}

bool SendRegister(uint32_t reg, int registerLength)
{
  for (int i = registerLength - 1; i >= 0; --i)
    if (!SendByte(static_cast<uint8_t>(reg >> (8 * i)))) return false;
  return true;
}

void ReceiveBytes(uint8_t* buffer, int length)
{
  for (int i = 0; i < length; ++i) {
    buffer[i] = I2C_ReadByte();
    Sda(i + 1 < length ? 0 : 1);
    Clock();
    Sda(1);
  }
}

int Fail(int result)
{
  Stop();
  return result;
}

struct Lock {
  Lock() { s_lines.lock(s_lines.user); }
  ~Lock() { s_lines.unlock(s_lines.user); }
};

}  // namespace

void I2C_BindLines(const I2C_Lines* lines) { s_lines = lines ? *lines : kUnbound; }

int I2C_Initialize(I2C* bus)
{
  bus->state = 0;
  return 0;
}

int I2C_BeginTransmission(I2C* bus, uint8_t address, uint8_t read)
{
  if (bus->state == 1) return I2C_NO_REGISTER_ACK;
  s_lines.lock(s_lines.user);
  Start();
  if (!SendByte(static_cast<uint8_t>((address & 0xFE) | (read ? 1 : 0)))) {
    Stop();
    s_lines.unlock(s_lines.user);
    return I2C_NO_ADDRESS_ACK;
  }
  bus->state = 1;
  return I2C_OK;
}

int I2C_WriteByte(I2C*, uint8_t byte)
{
  SendBits(byte);
  // The acknowledge bit is clocked (its answer not looked at): a slave that acknowledged
  // would otherwise hold SDA low, and the stop that follows could not be made.
  Clock();
  return I2C_OK;
}

int I2C_EndTransmission(I2C* bus)
{
  Stop();
  if (bus->state == 1) s_lines.unlock(s_lines.user);
  bus->state = 0;
  return I2C_OK;
}

int I2C_Write(I2C*, uint8_t address, const uint8_t* data, int length)
{
  Lock lock;
  Start();
  if (!SendByte(address)) return Fail(I2C_NO_ADDRESS_ACK);
  for (int i = 0; i < length; ++i)
    if (!SendByte(data[i])) return Fail(I2C_NO_REGISTER_ACK);
  Stop();
  return I2C_OK;
}

int I2C_WriteBuffer(I2C*, uint8_t address, uint32_t reg, int registerLength, const uint8_t* data, int length)
{
  Lock lock;
  Start();
  if (!SendByte(address & 0xFE)) return Fail(I2C_NO_ADDRESS_ACK);
  if (!SendRegister(reg, registerLength)) return Fail(I2C_NO_REGISTER_ACK);
  for (int i = 0; i < length; ++i)
    if (!SendByte(data[i])) return Fail(I2C_NO_DATA_ACK);
  Stop();
  return I2C_OK;
}

uint8_t I2C_ReadByte()
{
  Sda(1);
  uint8_t byte = 0;
  for (int bit = 7; bit >= 0; --bit) {
    Scl(1);
    Delay();
    byte = static_cast<uint8_t>(byte | (s_lines.readSda(s_lines.user) ? 1 : 0) << bit);
    Delay();
    Scl(0);
  }
  return byte;
}

int I2C_Read(I2C*, uint8_t address, uint8_t* buffer, int length)
{
  Lock lock;
  Start();
  if (!SendByte(address)) return Fail(I2C_NO_ADDRESS_ACK);
  Start();
  if (!SendByte(address | 0x01)) return Fail(I2C_NO_DATA_ACK);
  ReceiveBytes(buffer, length);
  Stop();
  return I2C_OK;
}

int I2C_ReadFromReg(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, int length)
{
  const int begun = I2C_BeginTransmission(bus, address, 0);
  if (begun != I2C_OK) return begun;
  I2C_WriteByte(bus, reg);
  I2C_EndTransmission(bus);
  return I2C_Read(bus, address, buffer, length);
}

int I2C_ReadBuffer(I2C*, uint8_t address, uint32_t reg, int registerLength, uint8_t* buffer, int length)
{
  Lock lock;
  Start();
  if (!SendByte(address & 0xFE)) return Fail(I2C_NO_ADDRESS_ACK);
  if (!SendRegister(reg, registerLength)) return Fail(I2C_NO_REGISTER_ACK);
  Start();
  if (!SendByte(address | 0x01)) return Fail(I2C_NO_DATA_ACK);
  ReceiveBytes(buffer, length);
  Stop();
  return I2C_OK;
}

void I2C_Dispose(I2C*) {}
