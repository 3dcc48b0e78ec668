// I2C: a bit-banged I2C master that drives the clock (SCL) and data (SDA) lines itself.
//
// The program binds no lines: until I2C_BindLines is called, every line write goes to one
// dummy value and every line read returns it, and the delay and bus-lock operations do
// nothing; a transfer then finds no acknowledgement. The display uses the serial bridge
// instead; this master and the light sensor on it are carried as library modules.
//
// Address bytes are the 8-bit form with the read/write bit in bit 0.
//
// Bit-level sequences: start = SDA high, SCL high, SDA low, SCL low; repeated start = the
// same; stop = SDA low, SCL high, SDA high; clock = SCL high for two delays, then low;
// acknowledge check = release SDA and read it (high: not acknowledged, no clock pulse;
// low: acknowledged, one clock pulse). A read byte is sampled while SCL is high; after it
// the master drives SDA low (acknowledge) or leaves it high (last byte), clocks, releases.
#pragma once

#include <cstdint>

// Results of the transfers.
enum I2C_Result : int {
  I2C_OK = 0,
  I2C_NO_ADDRESS_ACK = 1,   // the address byte was not acknowledged
  I2C_NO_REGISTER_ACK = 2,  // a register byte (or a data byte of I2C_Write) was not acknowledged,
                            // or a transmission is already open
  I2C_NO_DATA_ACK = 3,      // a data byte (writes) or the read address (reads) was not acknowledged
};

struct I2C {
  uint8_t state;  // 0 idle, 1 a transmission begun with I2C_BeginTransmission is open
};

// The platform's line operations (user data first).
struct I2C_Lines {
  void* user;
  void (*setSda)(void* user, uint8_t high);  // high releases the line
  void (*setScl)(void* user, uint8_t high);
  uint8_t (*readSda)(void* user);
  void (*delay)(void* user);  // one bit delay
  void (*lock)(void* user);   // around each transaction
  void (*unlock)(void* user);
};

// Selects the fast bus speed; 1 initially. The sensor driver clears it during its transfers.
extern uint8_t g_I2C_SpeedFast;

// Binds the lines (copied); null returns to the unbound dummy. The program never calls it:
// it is the seam through which tests attach their line recorder.
void I2C_BindLines(const I2C_Lines* lines);

int I2C_Initialize(I2C* bus);
// Start and the address byte with bit 0 = read. 2 when a transmission is open; 1 (after a
// stop) when not acknowledged; 0 and the transmission open.
int I2C_BeginTransmission(I2C* bus, uint8_t address, uint8_t read);
// Eight bits, most significant first, then SDA released and the acknowledge bit clocked
// without looking at it. 0.
int I2C_WriteByte(I2C* bus, uint8_t byte);
// Stop; idle. 0.
int I2C_EndTransmission(I2C* bus);
// Start, the address byte and each data byte acknowledged, stop. 0, 1 (address) or 2 (data).
int I2C_Write(I2C* bus, uint8_t address, const uint8_t* data, int length);
// Start, address, the register's registerLength bytes (most significant first), the data,
// stop. 0, 1, 2 or 3.
int I2C_WriteBuffer(I2C* bus, uint8_t address, uint32_t reg, int registerLength, const uint8_t* data, int length);
// SDA released; eight bits, most significant first, each clocked and sampled.
uint8_t I2C_ReadByte();
// Start, the address byte as given (1), repeated start, the address with bit 0 set (3), then
// length bytes, every one but the last acknowledged; stop. 0.
int I2C_Read(I2C* bus, uint8_t address, uint8_t* buffer, int length);
// A write transmission of the register byte (begin, byte, stop), then I2C_Read.
int I2C_ReadFromReg(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, int length);
// Start, address, register bytes, repeated start, address with bit 0 set, the read, stop.
// 0, 1, 2 or 3.
int I2C_ReadBuffer(I2C* bus, uint8_t address, uint32_t reg, int registerLength, uint8_t* buffer, int length);
void I2C_Dispose(I2C* bus);
