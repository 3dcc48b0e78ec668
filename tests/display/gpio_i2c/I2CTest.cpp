// The bit-banged I2C master on recorded lines, with a small simulated APDS9960 on them:
// line sequences, acknowledgements, and the register writes of APDS9960_Begin as a trace.
#include "Libs/I2C.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "Libs/APDS9960.h"
#include "Libs/Platform.h"
#include "TestSupport.h"

namespace {

// The lines as a slave sees them: the master's levels are recorded ("D1", "C0", ...); the
// slave decodes start, stop and bytes on the clock edges, acknowledges its address, keeps a
// register file and answers reads from it.
struct Wire {
  std::string trace;  // every line change of the master, as "D<level>" or "C<level>"
  uint8_t sda = 1, scl = 1, slaveSda = 1;
  uint8_t address = 0x72;  // the slave's address byte (write form)
  bool present = true;
  std::array<uint8_t, 256> registers{};
  std::vector<std::string> transactions;  // "W 80 01", "R 92 -> AB"

  // Slave state.
  enum { kIdle, kAddress, kWriting, kReading } mode = kIdle;
  int bit = 0;
  uint8_t shift = 0;
  bool ackPhase = false;  // the ninth clock
  bool selected = false;
  int byteIndex = 0;
  uint8_t reg = 0;
  std::string current;

  uint8_t Line() const { return sda && slaveSda; }

  void Close()
  {
    if (!current.empty()) transactions.push_back(current);
    current.clear();
  }
  void SetSda(uint8_t level)
  {
    trace += level ? "D1" : "D0";
    const uint8_t before = Line();
    sda = level;
    if (scl && before && !Line()) {  // start (or repeated start)
      mode = kAddress;
      bit = 0;
      shift = 0;
      ackPhase = false;
    } else if (scl && !before && Line()) {  // stop
      Close();
      mode = kIdle;
      slaveSda = 1;
    }
  }
  void SetScl(uint8_t level)
  {
    trace += level ? "C1" : "C0";
    const uint8_t before = scl;
    scl = level;
    if (!before && scl) Rise();
    if (before && !scl) Fall();
  }
  // Bits are taken on the rising edge; the slave changes SDA only while SCL is low.
  void Rise()
  {
    if (mode == kIdle) return;
    if (ackPhase) {
      if (mode == kReading && Line()) mode = kIdle;  // the master's not-acknowledge ends the read
      return;
    }
    if (mode != kReading) shift = static_cast<uint8_t>(shift << 1 | Line());
    ++bit;
  }
  void Fall()
  {
    if (mode == kIdle) return;
    if (ackPhase) {
      ackPhase = false;
      slaveSda = 1;
      bit = 0;
      if (mode == kReading) {
        if (byteIndex++ > 0) ++reg;
        Present();
      }
      return;
    }
    if (bit < 8) {
      if (mode == kReading && bit > 0) slaveSda = (registers[reg] >> (7 - bit)) & 1;
      return;
    }
    ackPhase = true;
    if (mode == kReading)
      slaveSda = 1;  // the master acknowledges
    else
      Byte(shift);
  }
  // A whole byte from the master: acknowledged when it is ours.
  void Byte(uint8_t value)
  {
    if (mode == kAddress) {
      selected = present && (value & 0xFE) == address;
      if (!selected) {
        mode = kIdle;
        return;
      }
      slaveSda = 0;
      if (value & 1) {
        mode = kReading;
        current += " ->";
        byteIndex = 0;
        return;
      }
      Close();
      current = "W";
      mode = kWriting;
      byteIndex = 0;
      return;
    }
    slaveSda = 0;
    char hex[4];
    std::snprintf(hex, sizeof(hex), " %02X", value);
    current += hex;
    if (byteIndex++ == 0)
      reg = value;
    else
      registers[reg++] = value;
  }
  // The next byte of a read on the line.
  void Present()
  {
    char hex[4];
    std::snprintf(hex, sizeof(hex), " %02X", registers[reg]);
    current += hex;
    slaveSda = (registers[reg] >> 7) & 1;
  }

  static Wire* Of(void* u) { return static_cast<Wire*>(u); }
  static void Sda(void* u, uint8_t level) { Of(u)->SetSda(level); }
  static void Scl(void* u, uint8_t level) { Of(u)->SetScl(level); }
  static uint8_t Read(void* u) { return Of(u)->Line(); }
  static void Nothing(void*) {}
};

// A monotonic clock that moves 1 ms each time it is read, so busy waits end.
int64_t s_ticking = 0;
int64_t TickingClock() { return ++s_ticking; }

class I2CTest : public ::testing::Test {
protected:
  Wire wire_;
  I2C bus_{};

  void SetUp() override
  {
    const I2C_Lines lines{&wire_, Wire::Sda, Wire::Scl, Wire::Read, Wire::Nothing, Wire::Nothing, Wire::Nothing};
    I2C_BindLines(&lines);
    I2C_Initialize(&bus_);
  }
  void TearDown() override
  {
    I2C_BindLines(nullptr);
    Platform_SetMonotonicClock(nullptr);
  }
};

TEST_F(I2CTest, UnboundLinesFindNoAcknowledgement)
{
  I2C_BindLines(nullptr);
  const uint8_t data[] = {1};
  EXPECT_EQ(I2C_Write(&bus_, 0x72, data, 1), I2C_NO_ADDRESS_ACK);
  EXPECT_TRUE(wire_.trace.empty());
  APDS9960 sensor;
  APDS9960_Initialize(&sensor, APDS9960_ADDRESS);
  EXPECT_EQ(APDS9960_Begin(&sensor, 10, 1), 1);  // no accesses: no ID
}

TEST_F(I2CTest, StartByteAcknowledgeAndStopOnTheLines)
{
  const uint8_t data[] = {0xA5};
  ASSERT_EQ(I2C_Write(&bus_, 0x72, data, 1), I2C_OK);
  const std::string start = "D1C1D0C0";
  // 0x72 = 0111 0010, each bit set on SDA and clocked; SDA released; acknowledged: one pulse.
  std::string address;
  for (int b = 7; b >= 0; --b)
    address += std::string((0x72 >> b) & 1 ? "D1" : "D0") + "C1C0";
  address += "D1D1C1C0";
  std::string byte;
  for (int b = 7; b >= 0; --b)
    byte += std::string((0xA5 >> b) & 1 ? "D1" : "D0") + "C1C0";
  byte += "D1D1C1C0";
  const std::string stop = "D0C1D1";
  EXPECT_EQ(wire_.trace, start + address + byte + stop);
  EXPECT_EQ(wire_.transactions, (std::vector<std::string>{"W A5"}));
}

TEST_F(I2CTest, ResultsOfTheTransfers)
{
  const uint8_t data[] = {0x80, 0x01};
  uint8_t in[2] = {};
  wire_.present = false;
  EXPECT_EQ(I2C_Write(&bus_, 0x72, data, 2), I2C_NO_ADDRESS_ACK);
  EXPECT_EQ(I2C_WriteBuffer(&bus_, 0x72, 0x80, 1, data, 1), I2C_NO_ADDRESS_ACK);
  EXPECT_EQ(I2C_ReadBuffer(&bus_, 0x72, 0x92, 1, in, 1), I2C_NO_ADDRESS_ACK);
  EXPECT_TRUE(wire_.trace.size() > 0 && wire_.trace.substr(wire_.trace.size() - 6) == "D0C1D1");  // stopped
  wire_.present = true;
  EXPECT_EQ(I2C_BeginTransmission(&bus_, 0x72, 0), I2C_OK);
  EXPECT_EQ(I2C_BeginTransmission(&bus_, 0x72, 0), I2C_NO_REGISTER_ACK);  // already open
  EXPECT_EQ(I2C_WriteByte(&bus_, 0x81), I2C_OK);
  EXPECT_EQ(I2C_EndTransmission(&bus_), I2C_OK);  // the ninth clock released the slave: a real stop
  EXPECT_EQ(bus_.state, 0);
  EXPECT_EQ(wire_.transactions.back(), "W 81");
  wire_.registers[0x81] = 0x5A;
  uint8_t one = 0;
  EXPECT_EQ(I2C_ReadFromReg(&bus_, 0x72, 0x81, &one, 1), I2C_OK);
  EXPECT_EQ(one, 0x5A);
  EXPECT_EQ(I2C_WriteBuffer(&bus_, 0x72, 0x0084, 2, data, 2), I2C_OK);  // two register bytes
  EXPECT_EQ(wire_.transactions.back(), "W 00 84 80 01");
}

TEST_F(I2CTest, ReadsAcknowledgeEveryByteButTheLast)
{
  wire_.registers[0x94] = 0x34;
  wire_.registers[0x95] = 0x12;
  uint8_t in[2] = {};
  ASSERT_EQ(I2C_ReadBuffer(&bus_, 0x72, 0x94, 1, in, 2), I2C_OK);
  EXPECT_EQ(in[0], 0x34);
  EXPECT_EQ(in[1], 0x12);
  EXPECT_EQ(wire_.transactions.back(), "W 94 -> 34 12");
  // After the last byte the master leaves SDA high for a clock, then stops.
  EXPECT_EQ(wire_.trace.substr(wire_.trace.size() - 14), "D1C1C0D1D0C1D1");
}

TEST_F(I2CTest, BeginReadsTheIdAndWritesTheConfiguration)
{
  Platform_SetMonotonicClock(TickingClock);
  wire_.registers[APDS9960_ID] = 0xAB;
  APDS9960 sensor;
  APDS9960_Initialize(&sensor, APDS9960_ADDRESS);
  sensor.bus = &bus_;
  sensor.write = APDS9960_BusWrite;
  sensor.read = APDS9960_BusRead;
  ASSERT_EQ(APDS9960_Begin(&sensor, 10, 1), 0);
  EXPECT_EQ(g_I2C_SpeedFast, 1);
  const std::vector<std::string> expected{
      "W 92 -> AB",             // the ID
      "W 81 FC",                // integration time: 256 - 10 / 2.78
      "W 8F 01",                // ADC gain 1
      "W AB 00",                // gestures off: gesture mode, then the enable register
      "W 80 00",                //
      "W 80 00",    "W 80 00",  // proximity and colour engines off
      "W 80 00",    "W 80 00",  // colour and proximity interrupts off
      "W E7",                   // interrupts cleared
      "W 80 00",    "W 80 01",  // power off, power on
      "W AA 00",                // gesture dimensions 0
      "W A2 40",                // FIFO threshold 1
      "W A3 40",                // gesture gain 2
      "W A0 32",                // gesture proximity threshold 50
      "W 8F 01",                // proximity gain 0
      "W A6 C9",                // gesture pulses
  };
  EXPECT_EQ(wire_.transactions, expected);

  wire_.transactions.clear();
  wire_.registers[APDS9960_ID] = 0xA8;
  EXPECT_EQ(APDS9960_Begin(&sensor, 10, 1), 1);
  EXPECT_EQ(wire_.transactions, (std::vector<std::string>{"W 92 -> A8"}));
}

TEST_F(I2CTest, SensorRegistersAndConversions)
{
  APDS9960 sensor;
  APDS9960_Initialize(&sensor, APDS9960_ADDRESS);
  sensor.bus = &bus_;
  sensor.write = APDS9960_BusWrite;
  sensor.read = APDS9960_BusRead;
  wire_.registers[0x94] = 0x10;
  wire_.registers[0x95] = 0x01;
  wire_.registers[0x96] = 0x20;
  uint16_t r, g, b, c;
  APDS9960_getColorData(&sensor, &r, &g, &b, &c);
  EXPECT_EQ(c, 0x0110);
  EXPECT_EQ(r, 0x0020);
  EXPECT_EQ(APDS9960_read16(&sensor, 0x94), 0x1001);
  APDS9960_setProximityInterruptThreshold(&sensor, 5, 200, 9);
  EXPECT_EQ(wire_.registers[0x8C], 0x70);  // persistence up to 7
  APDS9960_setIntLimits(&sensor, 0x1234, 0xABCD);
  EXPECT_EQ(wire_.transactions.back(), "W 87 AB");
  EXPECT_EQ(wire_.registers[0x84], 0x34);
  APDS9960_setProxPulse(&sensor, 2, 0);
  EXPECT_EQ(wire_.registers[0x8E], 0x80);                     // 0 pulses taken as 1
  EXPECT_EQ(APDS9960_calculateColorTemperature(0, 0, 0), 0);  // no light: no temperature
  EXPECT_EQ(APDS9960_calculateLux(100, 100, 100), 52);
  EXPECT_EQ(APDS9960_calculateLux(1000, 0, 0), 0);  // negative: saturated
  EXPECT_GT(APDS9960_calculateColorTemperature(200, 250, 150), 3000);
}

}  // namespace
