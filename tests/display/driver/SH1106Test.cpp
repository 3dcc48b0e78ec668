// The SH1106 driver on a recording bus: the initialisation bytes, page and chunk updates,
// presence after four consistent probes, bring-up and bring-down.
#include "Libs/Veltrum/Oled/SH1106.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Bus {
  int ready = 1;
  int accept = 1;
  std::vector<Bytes> writes;  // accepted and refused alike, as handed over
  SH1106_AckFn ack = nullptr;
  void* ackUser = nullptr;
  uint8_t ackAddress = 0;

  static int Ready(void* b) { return static_cast<Bus*>(b)->ready; }
  static int Write(void* b, uint8_t address, const uint8_t* data, int length)
  {
    auto* bus = static_cast<Bus*>(b);
    EXPECT_EQ(address, 0x78);
    bus->writes.emplace_back(data, data + length);
    return bus->accept ? 0 : -1;
  }
  static int Register(void* b, uint8_t address, SH1106_AckFn callback, void* user)
  {
    auto* bus = static_cast<Bus*>(b);
    bus->ack = callback;
    bus->ackUser = user;
    bus->ackAddress = address;
    return 0;
  }
  // The command bytes of the writes so far, data writes as 0x40.
  Bytes Commands() const
  {
    Bytes out;
    for (const Bytes& w : writes)
      out.push_back(w[0] == 0x80 ? w[1] : 0x40);
    return out;
  }
  int Count(uint8_t command) const
  {
    int n = 0;
    for (const Bytes& w : writes)
      n += w.size() == 2 && w[0] == 0x80 && w[1] == command;
    return n;
  }
};

class DriverTest : public ::testing::Test {
protected:
  Bus bus_;
  SH1106* driver_ = nullptr;
  std::vector<uint8_t> reports_;
  uint64_t now_ = 500000;

  void SetUp() override
  {
    ASSERT_EQ(SH1106_Initialize(0x78, 0, Bus::Ready, Bus::Write, &bus_, &driver_), 0);
    SH1106_SetPresenceCallback(driver_, OnPresence, this);
  }
  void TearDown() override { SH1106_Dispose(driver_); }
  static void OnPresence(SH1106*, uint8_t present, void* user)
  {
    static_cast<DriverTest*>(user)->reports_.push_back(present);
  }
  void Run(uint64_t ms)
  {
    for (uint64_t end = now_ + ms; now_ < end; now_ += 10)
      SH1106_Work(driver_, now_);
  }
  // Runs up to the next probe sent (at most 2 s) and answers it.
  void ProbeAnswered(uint8_t acknowledged)
  {
    const int before = bus_.Count(SH1106_NOP);
    for (int i = 0; i < 200 && bus_.Count(SH1106_NOP) == before; ++i)
      Run(10);
    ASSERT_EQ(bus_.Count(SH1106_NOP), before + 1);
    bus_.ack(bus_.ackUser, 0x78, acknowledged);
  }
  void BringUp()
  {
    SH1106_Bringup(driver_);
    Run(1200);
    ASSERT_EQ(driver_->state, SH1106_RUNNING);
    bus_.writes.clear();
  }
};

TEST_F(DriverTest, BringUpSendsTheInitialisationSequenceOneCommandPerWrite)
{
  const Bytes expected{0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA0,
                       0xC0, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0x2E, 0xAF};
  EXPECT_EQ(SH1106_Bringup(driver_), 1);
  EXPECT_EQ(driver_->state, SH1106_WAIT_BUS);
  bus_.ready = 0;
  Run(100);
  EXPECT_TRUE(bus_.writes.empty());
  bus_.ready = 1;
  Run(10);
  EXPECT_EQ(driver_->state, SH1106_INITIALISING);
  Run(10);
  EXPECT_EQ(bus_.Commands(), expected);
  for (const Bytes& w : bus_.writes)
    EXPECT_EQ(w.size(), 2u);
  // Settling 100 ms, then running 1000 ms later; updates are taken from the settling state on.
  EXPECT_EQ(driver_->state, SH1106_SETTLING);
  Run(100);
  EXPECT_EQ(driver_->state, SH1106_RUNNING);
  EXPECT_EQ(SH1106_Bringup(driver_), 0);
  EXPECT_EQ(driver_->state, SH1106_RUNNING);
}

TEST_F(DriverTest, TheOtherGeometryUsesItsComPinsAndContrast)
{
  SH1106* other = nullptr;
  ASSERT_EQ(SH1106_Initialize(0x78, 1, Bus::Ready, Bus::Write, &bus_, &other), 0);
  SH1106_SendInitCommands(other);
  const Bytes commands = bus_.Commands();
  EXPECT_EQ(Bytes(commands.begin() + 14, commands.begin() + 18), (Bytes{0xDA, 0x02, 0x81, 0x8F}));
  SH1106_Dispose(other);
}

TEST_F(DriverTest, ANewDriverSwitchesOffAndProbesEvery1500Ms)
{
  SH1106_SetAckSource(driver_, Bus::Register);
  EXPECT_EQ(bus_.ackUser, driver_);
  EXPECT_EQ(bus_.ackAddress, 0x78);
  driver_->presenceChecks = 1;
  Run(10);
  EXPECT_EQ(bus_.Commands(), (Bytes{0xAE}));
  EXPECT_EQ(driver_->displayOn, 0);
  for (int i = 0; i < 3; ++i) {
    ProbeAnswered(1);
    EXPECT_TRUE(reports_.empty());
  }
  const uint64_t third = now_;
  ProbeAnswered(1);
  EXPECT_GE(now_ - third, 1490u);
  EXPECT_EQ(reports_, (std::vector<uint8_t>{1}));
  EXPECT_EQ(bus_.Commands(), (Bytes{0xAE, 0xE3, 0xE3, 0xE3, 0xE3}));
}

TEST_F(DriverTest, PresenceChangesOnlyAfterFourConsistentResults)
{
  SH1106_SetAckSource(driver_, Bus::Register);
  driver_->presenceChecks = 1;
  for (int i = 0; i < 4; ++i)
    ProbeAnswered(1);
  ASSERT_EQ(reports_, (std::vector<uint8_t>{1}));
  for (const uint8_t result : {0, 0, 0, 1, 0, 0, 0, 1})
    ProbeAnswered(result);
  EXPECT_EQ(reports_, (std::vector<uint8_t>{1}));
  for (int i = 0; i < 4; ++i)
    ProbeAnswered(0);
  EXPECT_EQ(reports_, (std::vector<uint8_t>{1, 0}));
}

TEST_F(DriverTest, AnUnansweredProbeBlocksFurtherProbesUntilPresenceIsReset)
{
  SH1106_SetAckSource(driver_, Bus::Register);
  driver_->presenceChecks = 1;
  Run(20);
  ASSERT_EQ(bus_.Count(SH1106_NOP), 1);
  Run(10000);
  EXPECT_EQ(bus_.Count(SH1106_NOP), 1);
  SH1106_ResetPresence(driver_);
  Run(1500);
  EXPECT_EQ(bus_.Count(SH1106_NOP), 2);
  // Answers for other addresses are not the panel's.
  SH1106_OnBridgeAck(driver_, 0x3C, 1);
  EXPECT_EQ(driver_->probeAwaited, 1);
}

TEST_F(DriverTest, WithoutAnAckSourceAcceptanceByTheBusIsPresence)
{
  driver_->presenceChecks = 1;
  Run(1500 * 4);
  EXPECT_EQ(reports_, (std::vector<uint8_t>{1}));
  bus_.accept = 0;
  Run(1500 * 4);
  EXPECT_EQ(reports_, (std::vector<uint8_t>{1, 0}));
}

TEST_F(DriverTest, UpdatesSendDirtyChunksOnlyWhileTheBusIsFreeAndThePanelUp)
{
  std::vector<uint8_t> buffer(1024);
  for (size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> all(64, 1);
  Run(10);  // switched off: state 7
  EXPECT_EQ(SH1106_Update(driver_, all.data(), buffer.data()), SH1106_UPDATE_NOT_UP);
  BringUp();
  bus_.ready = 0;
  EXPECT_EQ(SH1106_Update(driver_, all.data(), buffer.data()), SH1106_UPDATE_BUSY);
  EXPECT_TRUE(bus_.writes.empty());
  bus_.ready = 1;

  EXPECT_EQ(SH1106_OnUpdate(buffer.data(), all.data(), driver_), SH1106_UPDATE_SENT);
  EXPECT_EQ(bus_.writes.size(), 8u + 64u * 3u);
  EXPECT_EQ(bus_.Count(0xB0) + bus_.Count(0xB7), 2);

  // Page 2, chunks 3 and 5; page 7, chunk 0.
  std::vector<uint8_t> some(64, 0);
  some[2 * 8 + 3] = some[2 * 8 + 5] = some[7 * 8 + 0] = 1;
  some[4 * 8 + 1] = 2;  // only the value 1 counts
  bus_.writes.clear();
  ASSERT_EQ(SH1106_Update(driver_, some.data(), buffer.data()), 0);
  EXPECT_EQ(bus_.Commands(), (Bytes{0xB2, 0x02, 0x13, 0x40, 0x02, 0x15, 0x40, 0xB7, 0x02, 0x10, 0x40}));
  Bytes chunk{0x40};
  chunk.insert(chunk.end(), buffer.begin() + 2 * 128 + 3 * 16, buffer.begin() + 2 * 128 + 4 * 16);
  EXPECT_EQ(bus_.writes[3], chunk);
  EXPECT_EQ(some[2 * 8 + 3], 1);
}

TEST_F(DriverTest, BringDownSwitchesThePanelOffAndKeepsProbing)
{
  driver_->presenceChecks = 1;
  BringUp();
  SH1106_Bringdown(driver_);
  EXPECT_EQ(driver_->enabled, 0);
  Run(10);
  EXPECT_EQ(bus_.Commands().front(), 0xAE);
  EXPECT_EQ(driver_->state, SH1106_OFF);
  const int probes = bus_.Count(SH1106_NOP);
  Run(3000);
  EXPECT_EQ(bus_.Count(SH1106_NOP), probes + 2);
}

TEST_F(DriverTest, DisplayOnAndOffFollowTheBusAcceptingThem)
{
  SH1106_DisplayOff(driver_);
  EXPECT_EQ(driver_->displayOn, 0);
  bus_.accept = 0;
  SH1106_DisplayOn(driver_);
  EXPECT_EQ(driver_->displayOn, 0);
  bus_.accept = 1;
  SH1106_DisplayOn(driver_);
  EXPECT_EQ(driver_->displayOn, 1);
  EXPECT_EQ(bus_.Commands(), (Bytes{0xAE, 0xAF, 0xAF}));
}

}  // namespace
